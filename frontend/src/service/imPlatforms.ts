// The IM platforms of the IM step and the onboarding wizard's IM page, with their developer documents.
export type PlatformId = "wechat" | "feishu" | "dingtalk" | "wework" | "qqbot" | "telegram" | "onebot";
export const PLATFORMS: Array<{ id: PlatformId; url: string }> = [
  { id: "wechat", url: "https://developers.weixin.qq.com/doc/" },
  { id: "feishu", url: "https://open.feishu.cn/document/" },
  { id: "dingtalk", url: "https://open.dingtalk.com/document/" },
  { id: "wework", url: "https://developer.work.weixin.qq.com/document/" },
  { id: "qqbot", url: "https://bot.q.qq.com/wiki/" },
  { id: "telegram", url: "https://core.telegram.org/bots" },
  { id: "onebot", url: "https://onebot.dev/" },
];
