// Texts shared by every view ("views.*"): what a view shows when it cannot work.
export const zh = {
  serviceDown: "后端服务未启动，请启动后再进行使用",
  notAvailable: "该视图暂未提供",
  readFailed: "未能读取列表",
  retry: "重试",
  notDeleted: "未删除：{{error}}",
};

export const en: typeof zh = {
  serviceDown: "The backend service is not running. Start it to use this view.",
  notAvailable: "This view is not available yet",
  readFailed: "The list could not be read",
  retry: "Try again",
  notDeleted: "Not deleted: {{error}}",
};

declare module "../keys" {
  interface TextGroups {
    views: typeof zh;
  }
}
