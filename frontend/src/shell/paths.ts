/** `venvDir`: the default data root joined with "venv" in the root's own separator style. */
export function venvDirOf(root: string | undefined | null): string {
  if (!root) return "";
  const sep = root.includes("\\") ? "\\" : "/";
  return root.replace(/[\\/]+$/, "") + sep + "venv";
}
