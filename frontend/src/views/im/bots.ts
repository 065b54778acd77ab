// IM bot records: types, credential fields, ids, automatic names and the save requests.
import { t, type TextKey } from "../../i18n";
import { cryptoBytes, randomString, type RandomBytes } from "../../platform/random";
export interface Bot {
  id: string;
  type: string;
  name: string;
  agent_profile_id: string;
  enabled: boolean;
  credentials: Record<string, string>;
}
export interface Profile { id: string; name?: string; icon?: string }
export interface CredField { key: string; label: string; secret?: boolean; placeholder?: string }

export const BOT_TYPES: Record<string, { label: TextKey; prefix: string; fields: CredField[] }> = {
  feishu: { label: "imBots.types.feishu", prefix: "feishu", fields: [{ key: "app_id", label: "App ID" }, { key: "app_secret", label: "App Secret", secret: true }] },
  telegram: { label: "imBots.types.telegram", prefix: "telegram", fields: [
    { key: "bot_token", label: "Bot Token", secret: true, placeholder: "BotFather token" },
    { key: "proxy", label: "Proxy", placeholder: "http://127.0.0.1:7890" },
    { key: "pairing_code", label: "Pairing Code" },
    { key: "webhook_url", label: "Webhook URL", placeholder: "https://..." },
  ] },
  dingtalk: { label: "imBots.types.dingtalk", prefix: "dingtalk", fields: [{ key: "client_id", label: "Client ID / App Key" }, { key: "client_secret", label: "Client Secret / App Secret", secret: true }] },
  wework: { label: "imBots.types.wework", prefix: "wecom", fields: [
    { key: "corp_id", label: "Corp ID" }, { key: "token", label: "Token", secret: true }, { key: "encoding_aes_key", label: "EncodingAESKey", secret: true },
    { key: "callback_port", label: "Callback Port" }, { key: "callback_host", label: "Callback Host" },
  ] },
  wework_ws: { label: "imBots.types.wework_ws", prefix: "wecom", fields: [{ key: "bot_id", label: "Bot ID" }, { key: "secret", label: "Secret", secret: true }] },
  onebot: { label: "imBots.types.onebot", prefix: "onebot", fields: [{ key: "ws_url", label: "WS URL" }, { key: "access_token", label: "Access Token", secret: true }] },
  onebot_reverse: { label: "imBots.types.onebot_reverse", prefix: "onebot", fields: [{ key: "reverse_host", label: "Listen Host" }, { key: "reverse_port", label: "Listen Port" }, { key: "access_token", label: "Access Token", secret: true }] },
  qqbot: { label: "imBots.types.qqbot", prefix: "qq", fields: [{ key: "app_id", label: "App ID" }, { key: "app_secret", label: "App Secret", secret: true }] },
  wechat: { label: "imBots.types.wechat", prefix: "wechat", fields: [{ key: "token", label: "Token", secret: true }] },
};

/** A bot type's name in the page's language; an unknown type shows as it is, a missing one as "-". */
export function typeLabel(type: string): string {
  if (typeof type === "string" && Object.hasOwn(BOT_TYPES, type)) return t(BOT_TYPES[type].label);
  return (typeof type === "string" && type.trim()) || "-";
}

/** The name of a type in the type choices: WeCom and OneBot stand for both of their variants. */
export function choiceLabel(type: string): string {
  return type === "wework_ws" ? t("imBots.types.wecom") : type === "onebot_reverse" ? "OneBot" : typeLabel(type);
}

/** The editor's type choices, in order; WeCom and OneBot switch to their second variant. */
export const EDITOR_TYPES = ["wechat", "wework_ws", "qqbot", "feishu", "dingtalk", "telegram", "onebot_reverse"];
export const TYPE_VARIANT: Record<string, string> = { wework_ws: "wework", wework: "wework_ws", onebot_reverse: "onebot", onebot: "onebot_reverse" };

/** The fields of the main list (Telegram keeps proxy and webhook under "advanced"; the pairing code has its own row). */
export function mainFields(type: string): CredField[] {
  const f = BOT_TYPES[type]?.fields ?? [];
  return type === "telegram" ? f.filter((x) => x.key === "bot_token") : f;
}

const B36 = "0123456789abcdefghijklmnopqrstuvwxyz";
export function rand36(n: number, rnd: RandomBytes = cryptoBytes): string {
  return randomString(B36, n, rnd);
}
export function newBotId(type: string, rnd?: RandomBytes): string {
  return `${BOT_TYPES[type]?.prefix ?? type}-${rand36(5, rnd)}`;
}
export function agentName(profileId: string, profiles: Profile[]): string {
  if (profileId === "default") return t("imBots.defaultAgent");
  const p = profiles.find((x) => x.id === profileId);
  return p?.name || p?.id || profileId;
}
export function autoName(type: string, profileId: string, profiles: Profile[], rnd?: RandomBytes): string {
  return `${agentName(profileId, profiles)} ${typeLabel(type)} ${rand36(5, rnd)}`;
}
export function sanitizeId(text: string): string {
  return text.replace(/[^A-Za-z0-9_-]/g, "").toLowerCase();
}
export function pairingDigits(text: string): string {
  return text.replace(/\D/g, "");
}
export function randomPairingCode(rnd: RandomBytes = cryptoBytes): string {
  return randomString("0123456789", 6, rnd);
}

export function newBot(profiles: Profile[], rnd?: RandomBytes): Bot {
  return { id: newBotId("feishu", rnd), type: "feishu", name: autoName("feishu", "default", profiles, rnd), agent_profile_id: "default", enabled: true, credentials: {} };
}
/** A type change empties the credentials. */
export function withType(b: Bot, type: string): Bot {
  return type === b.type ? b : { ...b, type, credentials: {} };
}

/** The credentials step of the guided creation: at least one field filled (Telegram: the token). */
export function credentialsFilled(b: Bot): boolean {
  const keys = b.type === "telegram" ? ["bot_token"] : (BOT_TYPES[b.type]?.fields ?? []).map((f) => f.key);
  if (keys.length === 0) return true;
  return keys.some((k) => (b.credentials[k] ?? "").trim() !== "");
}

/** The create or update request for a bot; an update never carries a new id. */
export function saveRequest(base: string, b: Bot, creating: boolean): { method: string; url: string; body: Record<string, unknown> } {
  const root = `${base.replace(/\/+$/, "")}/api/agents/bots`;
  const rest = { type: b.type, name: b.name, agent_profile_id: b.agent_profile_id, enabled: b.enabled, credentials: b.credentials };
  return creating
    ? { method: "POST", url: root, body: { id: b.id, ...rest } }
    : { method: "PUT", url: `${root}/${encodeURIComponent(b.id)}`, body: rest };
}

/** Guided creation steps for a type: mode only for WeCom and OneBot, extra only for Feishu and QQ. */
export function guidedSteps(type: string): string[] {
  const s = ["platform", "agent"];
  if (["wework", "wework_ws", "onebot", "onebot_reverse"].includes(type)) s.push("mode");
  s.push("identity", "credentials");
  if (type === "feishu" || type === "qqbot") s.push("extra");
  s.push("done");
  return s;
}

/** Which QR dialog a type offers, and whether it is available with this folder/base. */
export function qrFor(type: string, venvDir: string, base: string): { kind: "feishu" | "qqbot" | "wecom" | "wechat"; label: string } | null {
  if (type === "feishu" && venvDir) return { kind: "feishu", label: t("imBots.qrCreate") };
  if (type === "qqbot" && venvDir) return { kind: "qqbot", label: t("imBots.qrCreate") };
  if (type === "wework_ws" && venvDir) return { kind: "wecom", label: t("imBots.qrConfigure") };
  if (type === "wechat" && (venvDir || base)) return { kind: "wechat", label: t("imBots.qrLogin") };
  return null;
}

/** Retry delays of a failed list load. */
export const LOAD_RETRY_MS = [2000, 4000, 6000];
