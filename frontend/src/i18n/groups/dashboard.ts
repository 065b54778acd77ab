// Collaboration dashboard ("dashboard.*").
export const zh = {
  title: "协作动态",
  enableHint: "协作动态仅在多Agent模式下可用，请在侧栏底部开启「多Agent模式」。",
  refresh: "刷新",
  requests: "次请求",
  noActivity: "暂无活动",
  waiting: "等待 Agent 开始工作...",
  allDormant: "所有 Agent 都在休眠，发起对话即可唤醒它们。",
  loadFailed: "拓扑加载失败：{{error}}",
  status: { running: "运行中", idle: "空闲", dormant: "休眠", completed: "已完成", error: "出错" },
  profile: "配置",
  conversation: "会话",
  iteration: "Iter #{{n}}",
  tools: "工具调用 {{n}} 次",
  elapsed: "已运行 {{n}} 秒",
  recentTools: "最近工具",
  close: "关闭",
};

export const en: typeof zh = {
  title: "Collaboration",
  enableHint: "The dashboard is available in multi-agent mode only. Turn on \"Multi-agent mode\" at the bottom of the sidebar.",
  refresh: "Refresh",
  requests: "requests",
  noActivity: "No activity yet",
  waiting: "Waiting for agents to start working...",
  allDormant: "All agents are dormant; start a conversation to wake them.",
  loadFailed: "Could not load the topology: {{error}}",
  status: { running: "Running", idle: "Idle", dormant: "Dormant", completed: "Completed", error: "Error" },
  profile: "Profile",
  conversation: "Conversation",
  iteration: "Iter #{{n}}",
  tools: "{{n}} tool {{n|call|calls}}",
  elapsed: "{{n}} s elapsed",
  recentTools: "Recent tools",
  close: "Close",
};

declare module "../keys" {
  interface TextGroups {
    dashboard: typeof zh;
  }
}
