declare const __BRIVOK_VERSION__: string | undefined;

// The program's version as the build set it (the CMake project version);
// "0.0.0-dev" when the page runs outside the program's build.
export const APP_VERSION: string =
  typeof __BRIVOK_VERSION__ === "string" && __BRIVOK_VERSION__ !== "" ? __BRIVOK_VERSION__ : "0.0.0-dev";
