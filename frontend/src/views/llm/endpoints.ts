// The endpoint editor's model, by concern: the file and its reading, the dialogs' rules, the changes of
// the file's object, saving to the file, and the backend's own changes.
export * from "./endpointFile";
export * from "./endpointForm";
export * from "./endpointEdits";
export * from "./endpointSave";
export * from "./endpointBackend";
