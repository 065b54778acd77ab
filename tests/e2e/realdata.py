"""Data as a user's workspace has it, for the layout and language suites: long
endpoint and model names with health results, IM channels, a stored
conversation with a thinking chain, organisations; and the texts the fake
backend serves, which the language checks count as user data."""
import json
import re
import time
import urllib.request

ENDPOINTS = [
    {"name": "northwind-cloud-large-2025-08-06-eastus2-production", "provider": "custom", "api_type": "openai",
     "base_url": "https://northwind-eastus2.example.com/openai/deployments/large-2025-08-06/v1",
     "model": "large-reasoning-2025-08-06-global-standard-deployment", "api_key_env": "NORTHWIND_EASTUS2_API_KEY",
     "enabled": True},
    {"name": "harbor-coder-480b-a35b-instruct-primary", "provider": "custom", "api_type": "openai",
     "base_url": "https://api.harbor.example.com/compatible-mode/v1",
     "model": "harbor-coder-480b-a35b-instruct-2025-07-22", "api_key_env": "HARBOR_API_KEY", "enabled": True},
    {"name": "summit-sonnet-4-5-20250929-fallback", "provider": "custom", "api_type": "anthropic",
     "base_url": "https://api.summit.example.com", "model": "summit-sonnet-4-5-20250929-thinking-extended",
     "api_key_env": "SUMMIT_API_KEY", "enabled": True},
    {"name": "local-reasoner-r1-distill-70b-q4_K_M-workstation", "provider": "custom", "api_type": "openai",
     "base_url": "http://localhost:11434/v1", "model": "reasoner-r1:70b-distill-q4_K_M",
     "api_key_env": "MISSING_LOCAL_KEY", "enabled": False},
]

ENV = "\n" + "\n".join([
    "NORTHWIND_EASTUS2_API_KEY=sk-northwind-0123456789",
    "HARBOR_API_KEY=sk-harbor-0123456789",
    "SUMMIT_API_KEY=sk-summit-0123456789",
    "FEISHU_ENABLED=true", "FEISHU_APP_ID=cli_a1b2c3d4e5f6", "FEISHU_APP_SECRET=s3cr3t",
    "TELEGRAM_ENABLED=true",
    "DINGTALK_ENABLED=true", "DINGTALK_CLIENT_ID=ding-client", "DINGTALK_CLIENT_SECRET=ding-secret",
    "WEWORK_WS_ENABLED=true", "WEWORK_WS_BOT_ID=bot-0123456789abcdef", "WEWORK_WS_SECRET=ws-secret",
]) + "\n"

FILES = {"data/llm_endpoints.json": json.dumps({"endpoints": ENDPOINTS}, indent=2), ".env": ENV}

CONVERSATIONS = {
    "en": {"title": "Quarterly revenue report for the EMEA region, with charts and a summary table",
           "question": "Summarise last quarter's revenue by country and flag anything unusual.",
           "answer": "Here is the summary by country. Revenue grew 12 % overall; two countries fell behind.",
           "thinking": "Read the figures, group them by country, compare with the previous quarter.",
           "older": "Draft the release notes for version 2.4"},
    "zh": {"title": "整理欧洲、中东和非洲地区第三季度的收入报告，附图表和汇总表",
           "question": "按国家汇总上季度的收入，并标出异常的地方。",
           "answer": "以下是按国家汇总的结果。整体收入增长 12%，有两个国家落后。",
           "thinking": "读取数据，按国家分组，与上一季度比较。",
           "older": "起草 2.4 版的发布说明"},
}

ORGS = {
    "en": ["Customer Support Escalation Team (EMEA and APAC regions)", "Research"],
    "zh": ["客户支持升级处理团队（欧洲、中东、非洲与亚太地区）", "研究部"],
}


def knobs(lang):
    """Fake backend knobs: multi-agent mode and the stored conversations. The newest
    conversation's time is a little ahead of the page's clock (clocks drift), so the
    list shows it as just updated for the whole run."""
    c = CONVERSATIONS[lang]
    now = time.time()
    history = [
        {"id": "m-1", "role": "user", "content": c["question"], "timestamp": now - 60},
        {"id": "m-2", "role": "assistant", "content": c["answer"], "timestamp": now - 50,
         "chain_summary": [
             {"iteration": 1, "thinking_preview": c["thinking"], "thinking_duration_ms": 2300,
              "context_compressed": {"before_tokens": 118400, "after_tokens": 23600},
              "tools": [{"name": "read_file", "input_preview": "/data/reports/revenue-q3.csv"}]}]},
    ]
    return {
        "multi_agent": True,
        "chat_sessions": [
            {"id": "conv-report", "title": c["title"], "lastMessage": c["answer"], "timestamp": now + 600,
             "messageCount": 2},
            {"id": "conv-older", "title": c["older"], "lastMessage": c["older"], "timestamp": now - 2 * 3600,
             "messageCount": 0},
        ],
        "chat_history": {"conv-report": history, "conv-older": []},
    }


def _call(method, path, body=None, port=18901):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(req, timeout=10) as r:
        return json.loads(r.read() or b"null")


def seed_orgs(lang):
    """The organisation list: a long-named organisation opened from a template and a short one."""
    first = _call("POST", "/api/orgs/from-template", {"template_id": "startup"})
    org = _call("GET", f"/api/orgs/{first['id']}")
    org["name"] = ORGS[lang][0]
    _call("PUT", f"/api/orgs/{first['id']}", org)
    _call("POST", "/api/orgs", {"name": ORGS[lang][1], "description": ""})


# Routes whose answers the views show as they are (names, descriptions, titles).
DATA_ROUTES = ["/api/agents/profiles", "/api/agents/categories", "/api/agents/topology", "/api/orgs",
               "/api/orgs/templates", "/api/skills", "/api/skills/marketplace?q=agent", "/api/mcp/servers",
               "/api/memories", "/api/scheduler/tasks", "/api/scheduler/channels", "/api/im/channels",
               "/api/im/sessions", "/api/hub/agents", "/api/hub/skills", "/api/identity/files",
               "/api/stats/tokens/sessions"]

CJK = re.compile(r"[\u3000-\u303f\u3400-\u4dbf\u4e00-\u9fff\uff00-\uffef]")


def _strings(value, out):
    if isinstance(value, str):
        if CJK.search(value):
            out.add(value)
            out.update(p for p in re.split(r"[\n:：]", value) if CJK.search(p))
    elif isinstance(value, list):
        for v in value:
            _strings(v, out)
    elif isinstance(value, dict):
        for v in value.values():
            _strings(v, out)


def backend_texts():
    """The CJK texts of the fake backend's answers: user data, in whichever language the page is."""
    out = set()
    for path in DATA_ROUTES:
        try:
            _strings(_call("GET", path), out)
        except (OSError, ValueError):
            pass
    try:
        for o in _call("GET", "/api/orgs"):
            _strings(_call("GET", f"/api/orgs/{o['id']}"), out)
    except (OSError, ValueError, TypeError, KeyError):
        pass
    return sorted(out, key=len, reverse=True)


def foreign_lines(lines, data):
    """The lines that still hold CJK once every data text is taken out."""
    bad = []
    for line in lines:
        rest = line
        for d in data:
            rest = rest.replace(d.strip(), "")
        if CJK.search(rest):
            bad.append(line)
    return bad
