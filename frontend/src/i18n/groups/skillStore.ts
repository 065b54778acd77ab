// Texts of the skill store.
export const zh = {
  title: "Skill Store",
  search: "搜索技能",
  sort: { installs: "安装最多", rating: "评分最高", newest: "最新", stars: "星标最多" },
  allCategories: "全部分类",
  categories: { general: "通用", productivity: "效率", communication: "沟通", creative: "创作", development: "开发", data: "数据" },
  allTrust: "全部来源",
  trust: { official: "官方", certified: "认证", community: "社区" },
  install: "安装",
  installing: "安装中...",
  installConfirm: "确定安装技能「{{name}}」吗？\n\n安装即表示你同意该技能的许可协议（{{license}}），第三方技能请自行评估其安全性。",
  installSuccess: "已安装 {{name}}",
  installFail: "安装失败",
  connectFail: "无法连接到技能商店",
  offlineHint: "请检查网络连接或稍后重试",
  retry: "重试",
  empty: "没有找到技能",
  prev: "上一页",
  next: "下一页",
  page: "第 {{page}} / {{pages}} 页",
  installs: "{{count}} 次安装",
  stars: "{{count}} 星",
};

export const en: typeof zh = {
  title: "Skill Store",
  search: "Search skills",
  sort: { installs: "Most installed", rating: "Top rated", newest: "Newest", stars: "Most stars" },
  allCategories: "All categories",
  categories: { general: "General", productivity: "Productivity", communication: "Communication", creative: "Creative", development: "Development", data: "Data" },
  allTrust: "All sources",
  trust: { official: "Official", certified: "Certified", community: "Community" },
  install: "Install",
  installing: "Installing...",
  installConfirm: "Install the skill \"{{name}}\"?\n\nInstalling means you accept its licence ({{license}}); judge third-party skills' safety yourself.",
  installSuccess: "Installed {{name}}",
  installFail: "Install failed",
  connectFail: "Cannot reach the skill store",
  offlineHint: "Check the network connection or try again later",
  retry: "Retry",
  empty: "No skills found",
  prev: "Previous",
  next: "Next",
  page: "Page {{page}} / {{pages}}",
  installs: "{{count}} {{count|install|installs}}",
  stars: "{{count}} {{count|star|stars}}",
};

declare module "../keys" {
  interface TextGroups {
    skillStore: typeof zh;
  }
}
