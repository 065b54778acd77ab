// Texts of the shared parts in ui/.
export const zh = {
  close: "关闭",
  copy: "复制",
  copied: "已复制到剪贴板",
  openLog: "打开日志",
  details: "详情",
  startService: "启动服务",
  starting: "正在启动服务...",
  errorTitle: "操作失败",
};

export const en: typeof zh = {
  close: "Close",
  copy: "Copy",
  copied: "Copied to the clipboard",
  openLog: "Open log",
  details: "Details",
  startService: "Start service",
  starting: "Starting the service...",
  errorTitle: "Operation failed",
};

declare module "../keys" {
  interface TextGroups {
    ui: typeof zh;
  }
}
