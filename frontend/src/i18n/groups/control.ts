// Service control messages: start, stop, restart, checks, workspaces, the start at launch ("control.*").
export const zh = {
  startFailed: "服务启动失败，请检查配置",
  startUnreachable: "服务启动失败，请检查配置 (HTTP API not reachable)",
  stillRunning: "服务仍在运行，可能需要手动关闭进程",
  needsService: "需要先启动或连接服务才能进行检测",
  stopping: "正在停止...",
  testing: "正在测试连接...",
  connected: "已成功连接到服务",
  starting: "正在启动服务...",
  startingAgain: "正在启动服务...…",
  restarting: "正在重启...",
  restarted: "服务已重启",
  stoppingAll: "正在停止所有进程...",
  stoppedAll: "已停止 {{count}} 个进程",
  switchWebOnly: "工作区切换暂不支持 Web 模式，请在桌面端操作",
  switching: "切换工作区...",
  switched: "已切换当前工作区：{{id}}",
  switchedRestart: "已切换当前工作区：{{id}}（后端仍在旧工作区运行，请重启服务以应用新工作区）",
  manageWebOnly: "工作区管理暂不支持 Web 模式，请在桌面端操作",
  autostartLoading: "正在自动启动服务...",
  autostartOk: "服务已自动启动",
  autostartFailed: "自动启动服务失败，请手动启动",
  quitFailed: "退出失败：后台服务仍在运行。请先停止服务。",
  connectTimeout: "连接超时",
  connectUnreachable: "无法连接服务器",
};

export const en: typeof zh = {
  startFailed: "The service failed to start; check the configuration",
  startUnreachable: "The service failed to start; check the configuration (HTTP API not reachable)",
  stillRunning: "The service is still running; its process may need to be ended by hand",
  needsService: "Start or connect to the service before running checks",
  stopping: "Stopping...",
  testing: "Testing the connection...",
  connected: "Connected to the service",
  starting: "Starting the service...",
  startingAgain: "Still starting the service...",
  restarting: "Restarting...",
  restarted: "The service restarted",
  stoppingAll: "Stopping all processes...",
  stoppedAll: "Stopped {{count}} {{count|process|processes}}",
  switchWebOnly: "Switching workspaces is not available on the web; use the desktop program",
  switching: "Switching the workspace...",
  switched: "Current workspace: {{id}}",
  switchedRestart: "Current workspace: {{id}} (the backend still runs on the old workspace; restart the service to use the new one)",
  manageWebOnly: "Managing workspaces is not available on the web; use the desktop program",
  autostartLoading: "Starting the service automatically...",
  autostartOk: "The service started automatically",
  autostartFailed: "Starting the service automatically failed; start it by hand",
  quitFailed: "Quitting failed: the background service is still running. Stop the service first.",
  connectTimeout: "Connection timed out",
  connectUnreachable: "Cannot reach the server",
};

declare module "../keys" {
  interface TextGroups {
    control: typeof zh;
  }
}
