// The channel pictures and the logo, embedded with the page's assets.
import dingtalk from "./pictures/dingtalk.svg";
import feishu from "./pictures/feishu.svg";
import generic from "./pictures/generic.svg";
import logo from "./pictures/logo.svg";
import onebot from "./pictures/onebot.svg";
import qqbot from "./pictures/qqbot.svg";
import telegram from "./pictures/telegram.svg";
import wechat from "./pictures/wechat.svg";
import wework from "./pictures/wework.svg";

const BY_TYPE: Record<string, string> = {
  feishu,
  wework,
  wework_ws: wework,
  wework_bot: wework,
  qqbot,
  onebot,
  onebot_reverse: onebot,
  wechat,
  dingtalk,
  telegram,
};

export const LOGO = logo;
export const channelPicture = (type: string) => BY_TYPE[type] ?? generic;
