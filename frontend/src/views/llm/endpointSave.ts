// Saving to the endpoint file: every rewrite starts from a read of the whole file, and a read that
// failed or answered only part of it stops the change before anything is written.
import { t } from "../../i18n";
import { isStale } from "../../service/backend/connection";
import { ConfigReadError } from "../../service/configSource";
import { ENDPOINTS_FILE, strictFileObject, type EndpointRecord, type ListName } from "./endpointFile";
import { NameTakenError, addRecord, freeEndpointName, namesIn, newKeyVarName, removeEntry, reorderFile, replaceRecord, toggleEntry } from "./endpointEdits";
import { errText } from "./providers";

/** What the page needs to read and write the workspace and its `.env`. */
export interface FileDeps {
  /** The whole endpoint file; rejects when it cannot give all of it. */
  readWorkspaceFile(path: string): Promise<string>;
  writeWorkspaceFile(path: string, text: string): Promise<void>;
  /** Writes one `.env` entry of the current workspace (desktop only; absent elsewhere). */
  updateEnv?: (key: string, value: string) => Promise<void>;
  setDraftKey(key: string, value: string): void;
}

/** A local read that found no file at all: there is nothing to lose, so it starts from {}. */
const NO_FILE = /No such file or directory/;

/** The file's object a rewrite starts from: a read that failed stops it (empty text or no file is {}). */
export async function readWholeFile(deps: FileDeps): Promise<Record<string, unknown>> {
  let content: string;
  try {
    content = await deps.readWorkspaceFile(ENDPOINTS_FILE);
  } catch (e) {
    // The connected server's own read error already says what failed.
    if (isStale(e) || e instanceof ConfigReadError) throw e;
    if (!NO_FILE.test(errText(e))) throw new Error(t("llm.fileUnread", { error: errText(e) }));
    content = "";
  }
  return strictFileObject(content);
}

const pretty = (o: unknown) => JSON.stringify(o, null, 2);

async function writeSaved(deps: FileDeps, next: Record<string, unknown>, keyVar: string, key: string | null): Promise<void> {
  if (key && keyVar) {
    if (deps.updateEnv) await deps.updateEnv(keyVar, key);
    deps.setDraftKey(keyVar, key);
  }
  await deps.writeWorkspaceFile(ENDPOINTS_FILE, pretty(next));
}

/**
 * Saves a record into the workspace file in one write: a new one (`original` absent) is appended, an
 * edited one replaces the entry it was opened from. The key goes only to `.env` and the draft.
 */
export async function localSave(
  deps: FileDeps,
  record: Partial<EndpointRecord> & { name: string },
  key: string | null,
  list: ListName,
  original?: string,
): Promise<string> {
  const file = await readWholeFile(deps);
  const { file: next, keyVar } =
    original === undefined ? addRecord(file, record, list, !!key) : replaceRecord(file, record, list, original, !!key);
  await writeSaved(deps, next, keyVar, key);
  return keyVar;
}

/** How the dialog saves: a new endpoint (whose name may still be the automatic one) or an edit of one. */
export type SaveMode = { kind: "add"; autoName: boolean } | { kind: "edit"; original: string };

export interface SaveDeps extends FileDeps {
  /** The backend's save-endpoint and delete while it answers; null writes the workspace file. */
  backend: {
    save(record: Partial<EndpointRecord> & { name: string }, key: string | null, list: ListName): Promise<string>;
    remove(name: string, list: ListName): Promise<void>;
  } | null;
  /** The names the page last listed, for when the file cannot be read now. */
  knownNames?: string[];
}

/**
 * The dialog's save. A new endpoint with the automatic name gets a free one; a typed name, or a rename,
 * onto another endpoint's name is refused. Locally it is one write of the file; through the backend the
 * edited record is saved before the old name is deleted, so a failed save loses nothing.
 */
export async function saveEndpoint(
  deps: SaveDeps,
  record: Partial<EndpointRecord> & { name: string },
  key: string | null,
  list: ListName,
  mode: SaveMode,
  random?: () => string,
): Promise<{ name: string; keyVar: string }> {
  const rec = { ...record };
  if (!deps.backend) {
    const file = await readWholeFile(deps);
    if (mode.kind === "add" && mode.autoName) rec.name = freeEndpointName(namesIn(file, list), rec.name, random);
    const { file: next, keyVar } =
      mode.kind === "add" ? addRecord(file, rec, list, !!key, random) : replaceRecord(file, rec, list, mode.original, !!key, random);
    await writeSaved(deps, next, keyVar, key);
    return { name: rec.name, keyVar };
  }
  // The backend rewrites its file itself: the names read here only keep a new name free.
  let file: Record<string, unknown> | null = null;
  try {
    file = strictFileObject(await deps.readWorkspaceFile(ENDPOINTS_FILE));
  } catch (e) {
    if (isStale(e)) throw e;
    file = null;
  }
  const names = file ? namesIn(file, list) : (deps.knownNames ?? []);
  if (mode.kind === "add") {
    if (mode.autoName) rec.name = freeEndpointName(names, rec.name, random);
    if (names.includes(rec.name)) throw new NameTakenError(rec.name);
    if (key && file && !rec.api_key_env) rec.api_key_env = newKeyVarName(file, rec.provider || "custom", random);
  } else if (rec.name !== mode.original && names.includes(rec.name)) throw new NameTakenError(rec.name);
  const keyVar = await deps.backend.save(rec, key, list);
  if (key && keyVar) deps.setDraftKey(keyVar, key);
  if (mode.kind === "edit" && rec.name !== mode.original) await deps.backend.remove(mode.original, list);
  return { name: rec.name, keyVar };
}

export async function localRemove(deps: FileDeps, name: string, list: ListName): Promise<void> {
  const file = await readWholeFile(deps);
  await deps.writeWorkspaceFile(ENDPOINTS_FILE, pretty(removeEntry(file, name, list)));
}

export async function saveOrder(deps: FileDeps, order: string[]): Promise<void> {
  const file = await readWholeFile(deps);
  await deps.writeWorkspaceFile(ENDPOINTS_FILE, `${pretty(reorderFile(file, order))}\n`);
}

export async function toggleEnabled(deps: FileDeps, name: string, list: ListName): Promise<void> {
  const file = await readWholeFile(deps);
  await deps.writeWorkspaceFile(ENDPOINTS_FILE, `${pretty(toggleEntry(file, name, list))}\n`);
}
