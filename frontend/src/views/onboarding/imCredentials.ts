// The wizard's IM credentials panel: per platform of the IM step, its switch and its credential fields.
import type { PlatformId } from "../../service/imPlatforms";

export interface ImCredentials {
  platform: PlatformId;
  enabled: string;
  /** `.env` keys, each with whether it is a secret (hidden while typed). */
  fields: Array<[key: string, secret: boolean]>;
}

export const IM_CREDENTIALS: ImCredentials[] = [
  { platform: "telegram", enabled: "TELEGRAM_ENABLED", fields: [["TELEGRAM_BOT_TOKEN", true]] },
  { platform: "feishu", enabled: "FEISHU_ENABLED", fields: [["FEISHU_APP_ID", false], ["FEISHU_APP_SECRET", true]] },
  { platform: "dingtalk", enabled: "DINGTALK_ENABLED", fields: [["DINGTALK_CLIENT_ID", false], ["DINGTALK_CLIENT_SECRET", true]] },
  { platform: "wework", enabled: "WEWORK_WS_ENABLED", fields: [["WEWORK_WS_BOT_ID", false], ["WEWORK_WS_SECRET", true]] },
  { platform: "qqbot", enabled: "QQBOT_ENABLED", fields: [["QQBOT_APP_ID", false], ["QQBOT_APP_SECRET", true]] },
  { platform: "wechat", enabled: "WECHAT_ENABLED", fields: [["WECHAT_TOKEN", true]] },
  { platform: "onebot", enabled: "ONEBOT_ENABLED", fields: [["ONEBOT_WS_URL", false], ["ONEBOT_ACCESS_TOKEN", true]] },
];
