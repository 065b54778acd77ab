// The host page's inline script that starts the text table of the language the
// page will choose, before the main script (the build adds it, vite.config.ts):
// the table then runs beside the main script's download instead of after it.
import { detectLanguage } from "./detect";

/** `files`: the built table file of each language ("/assets/table-zh-….js"). */
export function tablePickerScript(files: Record<"zh" | "en", string>): string {
  return (
    `(function(){try{var detect=${detectLanguage.toString()};var n=navigator;` +
    `var lang=detect(n.languages&&n.languages.length?Array.prototype.slice.call(n.languages):n.language?[n.language]:[]);` +
    `var s=document.createElement("script");s.type="module";s.crossOrigin="";s.src=${JSON.stringify(files)}[lang];` +
    `document.head.appendChild(s);}catch(e){}})();`
  );
}
