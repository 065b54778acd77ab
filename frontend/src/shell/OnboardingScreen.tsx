// The first-run wizard with the configuration pages it embeds: the LLM endpoint editor and the
// IM step in wizard mode.
import { useApp } from "../service/appContext";
import { ImStep } from "../views/config/ImStep";
import { useConfigPageProps } from "../views/config/ConfigView";
import { LlmEndpointsStep } from "../views/llm/LlmEndpointsStep";
import { OnboardingView, obListsLoaded } from "../views/onboarding/OnboardingView";

export function OnboardingScreen({ enterApp }: { enterApp: () => void }) {
  const app = useApp();
  const llm = useConfigPageProps("llm", true);
  const im = { ...llm, view: { ...llm.view, stepId: "im" } };
  return (
    <OnboardingView env={app.env} enterApp={enterApp}
      llm={<LlmEndpointsStep {...llm} onListsLoaded={obListsLoaded} />}
      im={<ImStep {...im} />} />
  );
}
