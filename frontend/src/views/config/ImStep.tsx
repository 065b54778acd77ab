// The "im" step of the configuration: the platform links, the quick command sheet and the bot list slot.
import { useState, type ReactNode } from "react";
import { useT, type TextKey } from "../../i18n";
import { copyToClipboard, openExternalUrl, toastSuccess } from "../../platform";
import { Button, Dialog, Icon } from "../../ui";
import { SwitchField, type ConfigPageProps } from "../../ui/configFields";
import { PLATFORMS } from "../../service/imPlatforms";

export const IM_GUIDE_URL = "https://docs.brivok.dev/guide/im-channels";

// The commands are what the backend reads in IM chats, so they stay as they are in every language.
export const QUICK_COMMANDS: Array<{ group: TextKey; items: Array<[string, TextKey]> }> = [
  { group: "config.im.groups.task", items: [["停止 / stop / /stop / kill", "config.im.cmd.stop"], ["跳过 / skip / /skip", "config.im.cmd.skip"], ["——", "config.im.cmd.inject"]] },
  { group: "config.im.groups.chat", items: [["/new  /新话题", "config.im.cmd.new"], ["/help  /帮助", "config.im.cmd.help"]] },
  { group: "config.im.groups.model", items: [["/model", "config.im.cmd.model"], ["/switch [name]", "config.im.cmd.switchModel"], ["/restore", "config.im.cmd.restore"]] },
  { group: "config.im.groups.thinking", items: [["/thinking [on|off|auto]", "config.im.cmd.thinking"], ["/thinking_depth [low|medium|high]", "config.im.cmd.depth"], ["/chain [on|off]", "config.im.cmd.chain"]] },
  { group: "config.im.groups.mode", items: [["/模式  /mode", "config.im.cmd.mode"]] },
  { group: "config.im.groups.multi", items: [["/切换  /switch", "config.im.cmd.switchAgent"], ["/状态  /status", "config.im.cmd.status"], ["/重置  /agent_reset", "config.im.cmd.reset"]] },
  { group: "config.im.groups.system", items: [["/restart  /重启", "config.im.cmd.restart"]] },
];

export function ImStep(p: ConfigPageProps & { bots?: ReactNode }) {
  const t = useT();
  const [sheet, setSheet] = useState(false);
  return (
    <div className="cfg-step" id="cfg-im">
      <section className="panel cfg-section">
        <div className="cfg-row">
          <h3>{t("config.im.title")}</h3>
          <Button className="small" icon="link" onClick={() => void copyToClipboard(IM_GUIDE_URL).then((ok) => ok && toastSuccess(t("config.im.guideCopied")))}>
            {t("config.im.guide")}
          </Button>
          <Button className="small" icon="terminal" id="cfg-im-commands" onClick={() => setSheet(true)}>{t("config.im.commands")}</Button>
        </div>
        {!p.wizardMode && (
          <SwitchField env={p.env} draft={p.envDraft} k="IM_CHAIN_PUSH" label={t("config.im.chainPush")} dflt={false} help={t("config.im.chainPushHelp")} />
        )}
        <div className="cfg-platforms">
          {PLATFORMS.map((x) => (
            <a key={x.id} href={x.url} className="cfg-platform" data-platform={x.id} onClick={(e) => { e.preventDefault(); void openExternalUrl(x.url); }}>
              <Icon name="bot" className="cfg-logo" /><span>{t(`config.im.platforms.${x.id}`)}</span><Icon name="external" size={12} />
            </a>
          ))}
        </div>
        {!p.wizardMode && (
          <p className="cfg-hint">{t("config.im.hint")}</p>
        )}
      </section>
      {!p.wizardMode && p.bots}
      {sheet && (
        <Dialog id="cfg-quick-commands" className="cfg-sheet" size="large" title={t("config.im.sheetTitle")} onClose={() => setSheet(false)}
          footer={<Button variant="primary" onClick={() => setSheet(false)}>{t("config.im.close")}</Button>}>
          <p>{t("config.im.sheetText")}</p>
          {QUICK_COMMANDS.map((g) => (
            <div key={g.group} className="cfg-cmd-group">
              <h4>{t(g.group)}</h4>
              {g.items.map(([c, m]) => (
                <div key={c + m} className="cfg-cmd"><code>{c}</code><span>{t(m)}</span></div>
              ))}
            </div>
          ))}
        </Dialog>
      )}
    </div>
  );
}
