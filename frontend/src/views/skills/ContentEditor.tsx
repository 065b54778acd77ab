// A skill's content: loaded when opened (newest opening wins), saved with PUT.
import { useEffect, useRef, useState } from "react";
import { useT } from "../../i18n";
import { toastError, toastSuccess } from "../../platform";
import { Modal } from "../../ui/ViewFrame";
import { messageOf } from "../../service/viewClient";
import { readContent, skillKey, writeContent, type Skill, type SkillsDeps } from "./skills";
import { isStale } from "../../service/backend/connection";

export function ContentEditor(p: { deps: SkillsDeps; skill: Skill; serviceRunning: boolean; onClose: () => void; onSaved: () => void }) {
  const t = useT();
  const key = skillKey(p.skill);
  const [text, setText] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const opening = useRef(0);
  // The skill whose text `text` holds: the text (with the user's edits) stays when the service stops
  // and comes back; only a skill not read yet is read.
  const readFor = useRef<string | null>(null);
  useEffect(() => {
    if (!p.serviceRunning || readFor.current === key) return;
    const my = ++opening.current;
    setText(null);
    setError(null);
    readContent(p.deps, key).then(
      (c) => {
        if (my !== opening.current) return;
        readFor.current = key;
        setText(c);
      },
      (e) => my === opening.current && setError(messageOf(e)),
    );
  }, [p.deps, key, p.serviceRunning]);

  const save = async () => {
    try {
      await writeContent(p.deps, key, text ?? "");
      toastSuccess(t("skills.contentSaved"));
      p.onSaved();
    } catch (e) {
      if (isStale(e)) return;
      toastError(`${t("skills.contentSaveFailed")}: ${messageOf(e)}`);
    }
  };
  return (
    <Modal title={`${t("skills.edit")} · ${p.skill.name}`} onClose={p.onClose}
      footer={
        <>
          <button type="button" className="btn" onClick={p.onClose}>{t("skills.close")}</button>
          {p.serviceRunning && <button type="button" className="btn primary" disabled={text === null} onClick={() => void save()}>{t("skills.save")}</button>}
        </>
      }>
      {!p.serviceRunning ? (
        <p className="muted">{t("skills.requiresBackend")}</p>
      ) : error ? (
        <p className="error-text">{error}</p>
      ) : (
        <textarea className="sk-editor" value={text ?? ""} disabled={text === null} onChange={(e) => setText(e.target.value)} />
      )}
    </Modal>
  );
}
