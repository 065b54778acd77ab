// Fill-in texts for the core business and the user's role presets (stored as Chinese text).
export const CORE_TEMPLATES: Array<{ key: "startup" | "content" | "software" | "research" | "ecommerce"; text: string }> = [
  {
    key: "startup",
    text: "## 公司定位\n（一句话描述产品与目标用户）\n\n## 本季度目标\n1. \n2. \n\n## 关键指标\n- 用户数：\n- 收入：\n\n## 约束\n- 预算：\n- 时间：",
  },
  {
    key: "content",
    text: "## 内容方向\n（领域、风格与受众）\n\n## 发布节奏\n- 每周：\n\n## 渠道\n- \n\n## 衡量标准\n- 阅读量、互动率：",
  },
  {
    key: "software",
    text: "## 项目目标\n（要交付的软件与它解决的问题）\n\n## 里程碑\n1. \n2. \n\n## 技术栈\n- \n\n## 质量要求\n- 测试与评审：",
  },
  {
    key: "research",
    text: "## 研究问题\n（要回答的核心问题）\n\n## 方法\n- \n\n## 资料来源\n- \n\n## 产出\n- 报告与结论：",
  },
  {
    key: "ecommerce",
    text: "## 店铺与品类\n（主营商品与目标客群）\n\n## 运营目标\n- 销售额：\n- 转化率：\n\n## 日常工作\n- 上新、客服、推广：\n\n## 约束\n- 预算与库存：",
  },
];

export const PERSONA_PRESETS: Array<{ key: "chairman" | "productOwner" | "producer" | "investor" | "client" | "pi"; title: string }> = [
  { key: "chairman", title: "董事长" },
  { key: "productOwner", title: "产品负责人" },
  { key: "producer", title: "出品人" },
  { key: "investor", title: "投资人" },
  { key: "client", title: "甲方" },
  { key: "pi", title: "课题负责人" },
];
