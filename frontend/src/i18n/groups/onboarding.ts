// Texts of the first-run wizard ("onboarding.*").
export const zh = {
  title: "初始设置",
  defaultWorkspace: "默认工作区",
  prev: "上一步",
  next: "下一步",
  welcome: {
    title: "欢迎使用 Brivok",
    subtitle: "全能自进化 AI Agent，让我们快速完成初始配置。",
    envWarn: "检测到环境异常",
    envOk: "环境清理完成",
    checkPath: "检查路径: ",
    unknownRoot: "(未知)",
    recheck: "重新检测环境",
    existingTitle: "检测到已运行的服务",
    existingText: "本地已有 Brivok 服务在运行（版本 {{version}}），可以直接连接使用。",
    connectExisting: "连接已有服务",
    rootPanel: "自定义数据存储路径",
    rootCurrent: "当前数据目录：{{path}}",
    rootHint: "默认存储在用户目录下。如需将数据存放到其他磁盘（如 D 盘），可在此修改。",
    rootPlaceholder: "例如 /mnt/data/brivok",
    apply: "应用",
    migrate: "迁移已有数据到新路径",
    useDefault: "使用默认路径",
    rootApplied: "已设置自定义存储路径：{{path}}",
    rootDefault: "使用默认路径: ",
    start: "开始配置",
  },
  agreement: {
    title: "使用风险须知",
    subtitle: "在继续之前，请仔细阅读以下内容",
    notice:
      "Brivok 是一个能够自主规划并执行操作的 AI Agent。它可以读写文件、运行命令、访问网络并通过即时通讯代你发送消息。请在使用前了解以下事项：\n\n" +
      "一、行为不可完全预测\n大语言模型的输出具有不确定性。同样的指令在不同时间可能产生不同的结果，Agent 也可能误解你的意图，执行你未预料到的操作。\n\n" +
      "二、使用过程必须监督\n请在你能够查看和干预的情况下使用 Agent，尤其是在执行删除文件、修改系统设置、发送消息或涉及付费服务的操作时。发现异常请立即停止任务。\n\n" +
      "三、可能造成的风险\n包括但不限于：文件被修改或删除、错误的消息被发送给他人、API 调用产生费用、敏感信息被发送给模型服务商，以及因第三方服务故障导致的任务失败。\n\n" +
      "四、免责声明\n本软件按“现状”提供。因使用 Agent 产生的任何直接或间接损失，由使用者自行承担。请勿将其用于违反法律法规或他人权益的用途。\n\n" +
      "五、数据安全\n你的配置、密钥和对话数据保存在本机的数据目录中。发送给模型服务商的内容受其隐私政策约束。请妥善保管 API Key，不要在不可信的环境中开启外部访问。",
    label: "请在下方输入「我已知晓」以确认你已阅读并理解上述内容：",
    placeholder: "请输入：我已知晓",
    mismatch: "输入不正确，请准确输入「我已知晓」",
    confirm: "确认并继续",
  },
  llm: {
    title: "配置 AI 模型",
    text: "添加至少一个 LLM 端点（API Key），Brivok 将使用它来思考和行动。",
    skipHint: "此步骤可以跳过，稍后在程序「配置」界面中完成设置。",
    skip: "跳过，稍后配置",
  },
  im: {
    title: "IM 通道（可选）",
    text: "连接 Telegram、飞书、钉钉等即时通讯平台，让 AI 直接在聊天中为你服务。",
    credentials: "填写机器人凭据",
    enabled: "启用",
    secretHint: "密钥只写入工作区的 .env，不会记录到安装日志。",
  },
  cli: {
    title: "终端命令与系统设置",
    text: "注册命令行工具，配置开机自启等系统选项。",
    full: "完整命令名称",
    short: "简短别名，推荐日常使用",
    recommended: "推荐",
    path: "添加到系统 PATH",
    pathHelp: "新打开的终端中可直接输入命令名运行，无需完整路径",
    autostart: "开机自启",
    autostartHelp: "开机时自动启动桌面终端并拉起后端服务，无需手动打开",
    examples: "安装后可使用的命令示例",
    exServe: "# 启动后端服务",
    exStatus: "# 查看运行状态",
    exRun: "# 单次对话",
    exInit: "# 初始化工作区",
    install: "开始安装",
  },
  progress: {
    title: "正在配置...",
    note: "模块与运行环境体积较大，安装过程中请耐心等待，请勿关闭本窗口。",
    running: "进行中",
    empty: "等待任务开始...",
    busy: "处理中...",
  },
  done: {
    title: "配置完成！",
    text: "Brivok 已准备就绪，开始你的 AI 之旅吧。",
    warnTitle: "部分操作出现问题",
    warnText: "部分操作未成功，你可以稍后在设置中重试。",
    logPath: "安装日志：{{path}}",
    enter: "进入 Brivok",
  },
  tasks: {
    workspace: "准备工作区",
    backendCheck: "检查后端环境",
    cli: "注册 CLI 命令 ({{names}})",
    autostart: "开启开机自启",
    serviceStart: "启动后端服务",
    httpWait: "等待 HTTP 服务就绪",
    llmConfig: "保存 LLM 配置",
    envSave: "保存环境变量",
  },
};

export const en: typeof zh = {
  title: "Setup",
  defaultWorkspace: "Default workspace",
  prev: "Back",
  next: "Next",
  welcome: {
    title: "Welcome to Brivok",
    subtitle: "The all-round self-evolving AI agent. Let's finish the initial setup.",
    envWarn: "Environment problems detected",
    envOk: "Environment cleaned up",
    checkPath: "Checked path: ",
    unknownRoot: "(unknown)",
    recheck: "Check again",
    existingTitle: "A running service was found",
    existingText: "A local Brivok service is already running (version {{version}}). You can connect to it directly.",
    connectExisting: "Connect to the running service",
    rootPanel: "Custom data folder",
    rootCurrent: "Current data folder: {{path}}",
    rootHint: "Data is stored in your home folder by default. To keep it on another disk, change it here.",
    rootPlaceholder: "e.g. /mnt/data/brivok",
    apply: "Apply",
    migrate: "Move existing data to the new folder",
    useDefault: "Use the default folder",
    rootApplied: "Custom data folder set: {{path}}",
    rootDefault: "Using the default folder: ",
    start: "Start setup",
  },
  agreement: {
    title: "Risks of use",
    subtitle: "Please read the following carefully before you continue",
    notice:
      "Brivok is an AI agent that plans and carries out actions on its own. It can read and write files, run commands, access the network and send messages for you through instant messaging. Before you use it, please note:\n\n" +
      "1. Behaviour is not fully predictable\nThe output of large language models is uncertain. The same instruction may lead to different results at different times, and the agent may misread your intent and do something you did not expect.\n\n" +
      "2. Use must be supervised\nUse the agent where you can watch and intervene, especially when it deletes files, changes system settings, sends messages or uses paid services. Stop the task at once when something looks wrong.\n\n" +
      "3. Possible risks\nIncluding but not limited to: files changed or deleted, wrong messages sent to others, costs from API calls, sensitive information sent to model providers, and failed tasks caused by outages of third-party services.\n\n" +
      "4. Disclaimer\nThis software is provided as is. Any direct or indirect loss from using the agent is borne by the user. Do not use it against the law or the rights of others.\n\n" +
      "5. Data security\nYour configuration, keys and conversations are kept in the data folder on this machine. What is sent to model providers is governed by their privacy policies. Keep your API keys safe and do not enable outside access in untrusted networks.",
    label: "Type \"I ACKNOWLEDGE\" below to confirm that you have read and understood the above:",
    placeholder: "Type: I ACKNOWLEDGE",
    mismatch: "Incorrect input. Please type \"I ACKNOWLEDGE\" exactly",
    confirm: "Confirm and continue",
  },
  llm: {
    title: "Configure AI models",
    text: "Add at least one LLM endpoint (API key). Brivok uses it to think and act.",
    skipHint: "You can skip this step and finish it later under Configuration.",
    skip: "Skip, configure later",
  },
  im: {
    title: "IM channels (optional)",
    text: "Connect Telegram, Feishu, DingTalk and other messaging platforms so the AI can serve you right in your chats.",
    credentials: "Bot credentials",
    enabled: "Enabled",
    secretHint: "Secrets are written only to the workspace's .env and never to the install log.",
  },
  cli: {
    title: "Terminal commands and system settings",
    text: "Register the command-line tools and set system options such as start at log-on.",
    full: "Full command name",
    short: "Short alias, recommended for daily use",
    recommended: "Recommended",
    path: "Add to the system PATH",
    pathHelp: "New terminals can run the command by name, without the full path",
    autostart: "Start at log-on",
    autostartHelp: "Start the desktop app and the backend service when you log on",
    examples: "Commands available after the install",
    exServe: "# start the backend service",
    exStatus: "# show the running state",
    exRun: "# one-off conversation",
    exInit: "# initialise a workspace",
    install: "Install",
  },
  progress: {
    title: "Setting up...",
    note: "Modules and the runtime are large. Please be patient and do not close this window during the install.",
    running: "Running",
    empty: "Waiting for tasks to start...",
    busy: "Working...",
  },
  done: {
    title: "Setup complete!",
    text: "Brivok is ready. Start your AI journey.",
    warnTitle: "Some steps had problems",
    warnText: "Some steps did not succeed. You can retry them later in the settings.",
    logPath: "Install log: {{path}}",
    enter: "Enter Brivok",
  },
  tasks: {
    workspace: "Prepare the workspace",
    backendCheck: "Check the backend environment",
    cli: "Register CLI commands ({{names}})",
    autostart: "Enable start at log-on",
    serviceStart: "Start the backend service",
    httpWait: "Wait for the HTTP service",
    llmConfig: "Save the LLM configuration",
    envSave: "Save environment variables",
  },
};

declare module "../keys" {
  interface TextGroups {
    onboarding: typeof zh;
  }
}
