export const zh = { steps: { llm: "LLM 端点", im: "IM 通道", tools: "工具与技能", agent: "灵魂与意志", advanced: "高级配置" } };

export const en: typeof zh = { steps: { llm: "LLM Endpoints", im: "IM Channels", tools: "Tools & Skills", agent: "Soul & Will", advanced: "Advanced" } };

declare module "../keys" {
  interface TextGroups {
    config: typeof zh;
  }
}
