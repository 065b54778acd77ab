// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { acceptMessage, frameDocument, newNonce } from "./captcha";
import {
  MAX_IMAGE_BYTES, addImages, backendPath, buildForm, canSubmit, captchaConfigOf, emptyForm, formReducer, outcomeOf,
  reportFileName, submitReport, type FeedbackApi,
} from "./feedback";

const img = (name: string, size = 10, type = "image/png") => new File([new Uint8Array(size)], name, { type });

describe("feedback form", () => {
  it("takes image files under 10 MiB, at most ten, ignoring the rest", () => {
    const nine = Array.from({ length: 9 }, (_, i) => img(`${i}.png`));
    const got = addImages(nine, [img("txt", 5, "text/plain"), img("big.png", MAX_IMAGE_BYTES), img("edge.png", MAX_IMAGE_BYTES - 1), img("11th.png")]);
    expect(got.map((f) => f.name)).toEqual([...nine.map((f) => f.name), "edge.png"]);
    expect(addImages(got, [img("more.png")])).toHaveLength(10);
  });

  it("cuts the title at 200 characters and resets to the given mode", () => {
    const s = formReducer(emptyForm("bug"), { type: "set", patch: { title: "x".repeat(250), mode: "feature" } });
    expect(s.title).toHaveLength(200);
    expect(formReducer(s, { type: "reset", mode: "bug" })).toEqual(emptyForm("bug"));
  });

  it.each([
    [{ title: "t", description: "d" }, null, null, true],
    [{ title: " ", description: "d" }, null, null, false],
    [{ title: "t", description: "" }, null, null, false],
    [{ title: "t", description: "d" }, { sceneId: "s", prefix: "p" }, null, false],
    [{ title: "t", description: "d" }, { sceneId: "s", prefix: "p" }, "v", true],
  ])("form %j with captcha %j and verification %j can be sent: %s", (patch, captcha, v, want) =>
    expect(canSubmit({ ...emptyForm("bug"), ...patch }, captcha, v)).toBe(want));

  it.each([
    [{ captcha_scene_id: "sc", captcha_prefix: "px" }, { sceneId: "sc", prefix: "px" }],
    [{ captcha_scene_id: "sc" }, null],
    [{ captcha_scene_id: "", captcha_prefix: "px" }, null],
    [null, null],
  ])("feedback config %j needs captcha %j", (answer, want) => expect(captchaConfigOf(answer)).toEqual(want));

  it("sends the bug fields, 'none' without a captcha, and each image", () => {
    const f = { ...emptyForm("bug"), title: " T ", description: "D", steps: "S", uploadDebug: false, images: [img("a.png"), img("b.png")] };
    const fd = buildForm(f, null);
    expect([fd.get("title"), fd.get("description"), fd.get("captcha_verify_param"), fd.get("steps"), fd.get("upload_logs"), fd.get("upload_debug")])
      .toEqual(["T", "D", "none", "S", "true", "false"]);
    expect(fd.getAll("images").map((x) => (x as File).name)).toEqual(["a.png", "b.png"]);
    expect(fd.has("contact_email")).toBe(false);
    const ff = buildForm({ ...emptyForm("feature"), title: "t", description: "d", contactEmail: "e@x", contactWechat: "w" }, "VERIFIED");
    expect([ff.get("captcha_verify_param"), ff.get("contact_email"), ff.get("contact_wechat"), ff.has("steps")]).toEqual(["VERIFIED", "e@x", "w", false]);
  });
});

describe("feedback answers", () => {
  it.each([
    [200, { status: "upload_failed", error: "timeout", download_url: "/api/bug-report/r1/download" }, { kind: "uploadFailed", error: "timeout", downloadUrl: "/api/bug-report/r1/download" }],
    [200, { status: "upload_failed" }, { kind: "uploadFailed", error: "unknown", downloadUrl: null }],
    [502, { status: "upload_failed", error: "x", download_url: "https://elsewhere.example/r.zip" }, { kind: "uploadFailed", error: "x", downloadUrl: null }],
    [200, { status: "ok", report_id: "R-7" }, { kind: "ok", id: "R-7" }],
    [500, { detail: "bad captcha" }, { kind: "failed", error: "bad captcha" }],
    [500, null, { kind: "failed", error: "HTTP 500" }],
  ])("HTTP %s %j is %j", (status, body, want) => expect(outcomeOf(status, body)).toEqual(want));

  it("reports a network failure with its error, or none for the default text", () => {
    expect(outcomeOf(null, null, new TypeError("Load failed"))).toEqual({ kind: "failed", error: "Load failed" });
    expect(outcomeOf(null, null, undefined)).toEqual({ kind: "failed", error: null });
  });

  it.each([["/api/x.zip", "/api/x.zip"], ["//evil/x", null], ["http://evil/x", null], ["/a\\b", null], [7, null]])(
    "download link %j is used as %j", (v, want) => expect(backendPath(v)).toBe(want));

  it("posts to the route of the mode and names the saved report by the time", async () => {
    const seen: string[] = [];
    const api: FeedbackApi = { base: "http://b", fetch: async (u, i) => (seen.push(`${i?.method} ${u}`), Response.json({ report_id: "1" })) };
    await submitReport(api, { ...emptyForm("bug"), title: "t", description: "d" }, null);
    await submitReport(api, { ...emptyForm("feature"), title: "t", description: "d" }, null);
    expect(seen).toEqual(["POST http://b/api/bug-report", "POST http://b/api/feature-request"]);
    expect(reportFileName(1_700_000_000_999)).toBe("brivok-feedback-1700000000.zip");
  });
});

/** The overlay matcher of the frame's own script, run as the frame runs it. */
function frameMatcher(): (id: string, cls: string) => boolean {
  const src = readFileSync(resolve(process.cwd(), "public/captcha-frame.js"), "utf-8");
  const root: { isCaptchaOverlay?: (id: string, cls: string) => boolean } = {};
  new Function("window", "globalThis", src)(root, root);
  return root.isCaptchaOverlay!;
}

describe("captcha frame", () => {
  const isCaptchaOverlay = frameMatcher();

  it.each([
    ["", "captcha-popup", true], ["aliyunCaptcha-mask", "", true], ["", "SlideToUnlock-bar", true], ["nc_wrapper", "", true],
    ["", "x nc-container", true], ["", "sm-pop", true], ["SM_box", "", true], ["", "sync-status", false], ["", "prism-code", false],
    ["", "fnc_x", false], ["", "ism-y", false], ["", "toolbar", false],
  ])("id %j class %j is an overlay: %s", (id, cls, want) => expect(isCaptchaOverlay(id, cls)).toBe(want));

  it("accepts only its own frame's message with the nonce and a text", () => {
    const frame = {};
    const ok = { type: "brivok-captcha", nonce: "n1", verifyParam: "V" };
    expect(acceptMessage({ source: frame, data: ok }, frame, "n1")).toBe("V");
    expect(acceptMessage({ source: {}, data: ok }, frame, "n1")).toBeNull();
    expect(acceptMessage({ source: frame, data: { ...ok, nonce: "n2" } }, frame, "n1")).toBeNull();
    expect(acceptMessage({ source: frame, data: { ...ok, verifyParam: 5 } }, frame, "n1")).toBeNull();
    expect(acceptMessage({ source: frame, data: ok }, null, "n1")).toBeNull();
  });

  it("makes a 128-bit nonce from the random source", () => {
    expect(newNonce((a) => a.fill(0xab))).toBe("ab".repeat(16));
    expect(newNonce()).toMatch(/^[0-9a-f]{32}$/);
  });

  it("builds a frame document with its settings as attribute data and no inline script", () => {
    const doc = frameDocument({ sceneId: '"><script>alert(1)</script>', prefix: "p&q" }, { nonce: "n1", lang: "cn", label: "<i>x</i>", scriptUrl: "https://cdn.example/c.js" });
    const body = new DOMParser().parseFromString(doc, "text/html").body;
    expect({ ...body.dataset }).toEqual({ captchaScript: "https://cdn.example/c.js", sceneId: '"><script>alert(1)</script>', prefix: "p&q", lang: "cn", nonce: "n1" });
    expect(body.querySelectorAll("script").length).toBe(1);
    expect(body.querySelector("script")!.getAttribute("src")).toBe("/captcha-frame.js");
    expect(body.querySelector("script")!.textContent).toBe("");
    expect(body.querySelector("#feedback-submit-btn")!.textContent).toBe("<i>x</i>");
  });
});
