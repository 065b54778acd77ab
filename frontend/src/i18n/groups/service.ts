// Texts of the service state shown outside the status panel.
export const zh = {
  starting: "启动中...",
  stopping: "停止中...",
};

export const en: typeof zh = {
  starting: "Starting...",
  stopping: "Stopping...",
};

declare module "../keys" {
  interface TextGroups {
    service: typeof zh;
  }
}
