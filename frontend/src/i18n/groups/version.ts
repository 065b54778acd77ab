// The version-mismatch and release banners above every view ("version.*").
export const zh = {
  mismatchTitle: "版本不一致",
  mismatchText: "后端服务版本 {{backend}} 与桌面终端版本 {{desktop}} 不一致，可能导致功能异常。",
  copy: "复制",
  copied: "已复制到剪贴板",
  close: "关闭",
  newTitle: "发现新版本",
  readyTitle: "更新已就绪",
  failedTitle: "更新失败",
  released: "Brivok {{latest}} 已发布（当前 {{current}}）",
  updateNow: "立即更新",
  later: "稍后再说",
  installing: "正在安装...",
  relaunch: "立即重启",
  retry: "重试",
  relaunchFailed: "请手动重启应用以完成更新",
};

export const en: typeof zh = {
  mismatchTitle: "Version mismatch",
  mismatchText: "The backend service version {{backend}} differs from the desktop version {{desktop}}; some features may not work.",
  copy: "Copy",
  copied: "Copied to the clipboard",
  close: "Close",
  newTitle: "New version available",
  readyTitle: "Update ready",
  failedTitle: "Update failed",
  released: "Brivok {{latest}} is available (current {{current}})",
  updateNow: "Update now",
  later: "Later",
  installing: "Installing...",
  relaunch: "Restart now",
  retry: "Retry",
  relaunchFailed: "Please restart the application to finish the update",
};

declare module "../keys" {
  interface TextGroups {
    version: typeof zh;
  }
}
