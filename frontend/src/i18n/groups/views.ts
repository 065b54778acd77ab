// Texts shared by every view ("views.*"): what a view shows when it cannot work.
export const zh = {
  serviceDown: "后端服务未启动，请启动后再进行使用",
  notAvailable: "该视图暂未提供",
};

export const en: typeof zh = {
  serviceDown: "The backend service is not running. Start it to use this view.",
  notAvailable: "This view is not available yet",
};

declare module "../keys" {
  interface TextGroups {
    views: typeof zh;
  }
}
