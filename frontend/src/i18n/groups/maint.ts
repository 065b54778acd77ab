export const zh = {
    backupTitle: "工作区备份",
    backupNow: "立即备份",
    restore: "从备份还原",
    history: "历史备份",
    noHistory: "暂无历史备份",
    rootTitle: "数据目录",
    currentRoot: "当前路径",
    browse: "浏览",
    check: "检查",
    sourceSize: "当前数据大小",
    targetFree: "目标可用空间",
    migrate: "开始迁移",
    restoreDefault: "恢复默认路径",
    sysInfoTitle: "系统信息",
    loadSysInfo: "加载系统信息",
    exportDiag: "导出诊断信息",
    pathsTitle: "工作区路径",
    pathWorkspace: "工作区",
    pathLogs: "日志",
    pathIdentity: "身份配置",
    openDir: "打开目录",
    resetTitle: "恢复出厂设置",
    resetButton: "重置系统",
    cliTitle: "终端命令",
  };

export const en: typeof zh = {
    backupTitle: "Workspace backup",
    backupNow: "Back up now",
    restore: "Restore from backup",
    history: "Backup history",
    noHistory: "No backups yet",
    rootTitle: "Data directory",
    currentRoot: "Current path",
    browse: "Browse",
    check: "Check",
    sourceSize: "Current data size",
    targetFree: "Free space at target",
    migrate: "Start migration",
    restoreDefault: "Restore default path",
    sysInfoTitle: "System information",
    loadSysInfo: "Load system information",
    exportDiag: "Export diagnostics",
    pathsTitle: "Workspace paths",
    pathWorkspace: "Workspace",
    pathLogs: "Logs",
    pathIdentity: "Identity",
    openDir: "Open folder",
    resetTitle: "Factory reset",
    resetButton: "Reset system",
    cliTitle: "Terminal commands",
  };

declare module "../keys" {
  interface TextGroups {
    maint: typeof zh;
  }
}
