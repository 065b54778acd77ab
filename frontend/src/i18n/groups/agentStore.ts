// Texts of the agent store.
export const zh = {
  title: "Agent Store",
  search: "搜索 Agent",
  sort: { downloads: "下载最多", rating: "评分最高", newest: "最新" },
  allCategories: "全部分类",
  categories: {
    general: "通用",
    productivity: "效率",
    business: "商务",
    creative: "创作",
    development: "开发",
    education: "教育",
    customer_service: "客服",
  },
  featured: "精选",
  install: "安装",
  installing: "安装中...",
  installConfirm: "确定安装 Agent「{{name}}」吗？\n\n安装即表示你同意其许可协议（{{license}}）。",
  installSuccess: "已安装 {{name}}",
  installFail: "安装失败",
  connectFail: "无法连接到 Agent 商店",
  offlineHint: "请检查网络连接或稍后重试",
  retry: "重试",
  empty: "没有找到 Agent",
  prev: "上一页",
  next: "下一页",
  page: "第 {{page}} / {{pages}} 页",
  downloads: "{{count}} 次下载",
};

export const en: typeof zh = {
  title: "Agent Store",
  search: "Search agents",
  sort: { downloads: "Most downloaded", rating: "Top rated", newest: "Newest" },
  allCategories: "All categories",
  categories: {
    general: "General",
    productivity: "Productivity",
    business: "Business",
    creative: "Creative",
    development: "Development",
    education: "Education",
    customer_service: "Customer service",
  },
  featured: "Featured",
  install: "Install",
  installing: "Installing...",
  installConfirm: "Install the agent \"{{name}}\"?\n\nInstalling means you accept its licence ({{license}}).",
  installSuccess: "Installed {{name}}",
  installFail: "Install failed",
  connectFail: "Cannot reach the agent store",
  offlineHint: "Check the network connection or try again later",
  retry: "Retry",
  empty: "No agents found",
  prev: "Previous",
  next: "Next",
  page: "Page {{page}} / {{pages}}",
  downloads: "{{count}} {{count|download|downloads}}",
};

declare module "../keys" {
  interface TextGroups {
    agentStore: typeof zh;
  }
}
