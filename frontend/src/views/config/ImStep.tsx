// The "im" step of the configuration: the platform links, the quick command sheet and the bot list slot.
import { useState, type ReactNode } from "react";
import { copyToClipboard, openExternalUrl, toastSuccess } from "../../platform";
import { SwitchField, type ConfigPageProps } from "../../ui/configFields";

export const IM_GUIDE_URL = "https://docs.brivok.dev/guide/im-channels";
const PLATFORMS: Array<{ id: string; name: string; logo: string; url: string }> = [
  { id: "wechat", name: "微信", logo: "💬", url: "https://developers.weixin.qq.com/doc/" },
  { id: "feishu", name: "飞书", logo: "🪶", url: "https://open.feishu.cn/document/" },
  { id: "dingtalk", name: "钉钉", logo: "🔔", url: "https://open.dingtalk.com/document/" },
  { id: "wework", name: "企业微信", logo: "🏢", url: "https://developer.work.weixin.qq.com/document/" },
  { id: "qqbot", name: "QQ 机器人", logo: "🐧", url: "https://bot.q.qq.com/wiki/" },
  { id: "telegram", name: "Telegram", logo: "✈️", url: "https://core.telegram.org/bots" },
  { id: "onebot", name: "OneBot", logo: "🤖", url: "https://onebot.dev/" },
];

export const QUICK_COMMANDS: Array<{ group: string; items: Array<[string, string]> }> = [
  { group: "任务控制", items: [["停止 / stop / /stop / kill", "停止当前任务"], ["跳过 / skip / /skip", "跳过当前步骤"], ["——", "处理中发送新消息，自动注入任务上下文"]] },
  { group: "对话管理", items: [["/new  /新话题", "开启新话题，清除对话上下文"], ["/help  /帮助", "查看所有可用指令"]] },
  { group: "模型管理", items: [["/model", "查看当前模型和可用列表"], ["/switch [name]", "临时切换模型"], ["/restore", "恢复默认模型"]] },
  { group: "思考模式", items: [["/thinking [on|off|auto]", "切换思考模式"], ["/thinking_depth [low|medium|high]", "设置思考深度"], ["/chain [on|off]", "思维链进度推送开关"]] },
  { group: "模式切换", items: [["/模式  /mode", "查看或切换单/多Agent模式"]] },
  { group: "多Agent", items: [["/切换  /switch", "列出或切换 Agent"], ["/状态  /status", "查看当前 Agent 信息"], ["/重置  /agent_reset", "重置为默认 Agent"]] },
  { group: "系统", items: [["/restart  /重启", "重启服务（需确认）"]] },
];

export function ImStep(p: ConfigPageProps & { bots?: ReactNode }) {
  const [sheet, setSheet] = useState(false);
  return (
    <div className="cfg-step" id="cfg-im">
      <section className="panel cfg-section">
        <div className="cfg-row">
          <h3>IM 通道</h3>
          <button type="button" className="btn small" onClick={() => void copyToClipboard(IM_GUIDE_URL).then(() => toastSuccess("配置指南文档链接已复制"))}>配置指南</button>
          <button type="button" className="btn small" id="cfg-im-commands" onClick={() => setSheet(true)}>快捷指令</button>
        </div>
        {!p.wizardMode && (
          <SwitchField env={p.env} draft={p.envDraft} k="IM_CHAIN_PUSH" label="思维链推送" dflt={false} help="开启后可在 IM 中查看 AI 思考过程与工具调用" />
        )}
        <div className="cfg-platforms">
          {PLATFORMS.map((x) => (
            <a key={x.id} href={x.url} className="cfg-platform" onClick={(e) => { e.preventDefault(); void openExternalUrl(x.url); }}>
              <span className="cfg-logo">{x.logo}</span><span>{x.name}</span>
            </a>
          ))}
        </div>
        {!p.wizardMode && (
          <p className="cfg-hint">推荐点击「引导创建」按钮，逐步引导你完成 IM 机器人的创建与接入。也可以点击「创建 Bot」快速创建。</p>
        )}
      </section>
      {!p.wizardMode && p.bots}
      {sheet && (
        <div className="modal-backdrop" onClick={() => setSheet(false)}>
          <div className="modal cfg-sheet" id="cfg-quick-commands" onClick={(e) => e.stopPropagation()}>
            <h3>快捷指令速查</h3>
            <p>在 IM 对话中直接发送以下指令即可控制机器人</p>
            {QUICK_COMMANDS.map((g) => (
              <div key={g.group} className="cfg-cmd-group">
                <h4>{g.group}</h4>
                {g.items.map(([c, m]) => (
                  <div key={c + m} className="cfg-cmd"><code>{c}</code><span>{m}</span></div>
                ))}
              </div>
            ))}
            <button type="button" className="btn" onClick={() => setSheet(false)}>关闭</button>
          </div>
        </div>
      )}
    </div>
  );
}
