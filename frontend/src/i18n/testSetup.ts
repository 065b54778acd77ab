// Vitest: both text tables are there before any test runs, as they are in a
// page once its language was chosen.
import { loadLanguage } from "./index";

await Promise.all([loadLanguage("zh"), loadLanguage("en")]);
