// The host page's inline script that starts the text table of the language the
// page will choose (the build adds it, vite.config.ts). It writes the table's
// module script into the page where it stands, before the main script's: both
// are fetched at once, and modules written by the parser run in page order, so
// the table has always run when the main script starts.
import { detectLanguage } from "./detect";

/** `files`: the built table file of each language ("/assets/table-zh-….js"). */
export function tablePickerScript(files: Record<"zh" | "en", string>): string {
  return (
    `(function(){try{var detect=${detectLanguage.toString()};var n=navigator;` +
    `var lang=detect(n.languages&&n.languages.length?Array.prototype.slice.call(n.languages):n.language?[n.language]:[]);` +
    `document.write('<script type="module" crossorigin src="'+${JSON.stringify(files)}[lang]+'"><\\/script>');` +
    `}catch(e){}})();`
  );
}
