import { describe, expect, it } from "vitest";
import { attachmentsFromDrop, dataUrlBytes, typeOfMime, typeOfPath, videoTooLargePicked } from "./attachments";

const b64 = (n: number) => btoa("x".repeat(n));

describe("attachments", () => {
  it("types by MIME type and by extension", () => {
    expect(["image/png", "video/mp4", "audio/webm", "application/pdf", "text/plain", ""].map(typeOfMime)).toEqual(["image", "video", "voice", "document", "file", "file"]);
    expect(typeOfPath("/home/u/照片.JPG")).toEqual({ type: "image", mimeType: "image/jpeg", name: "照片.JPG" });
    expect(typeOfPath("C:\\a\\clip.mkv")).toMatchObject({ type: "video", mimeType: "video/x-matroska", name: "clip.mkv" });
    expect(typeOfPath("/x/data.csv")).toMatchObject({ type: "file", mimeType: "text/csv" });
    expect(typeOfPath("/x/tool")).toMatchObject({ type: "file", mimeType: "application/octet-stream" });
  });

  it("sizes and the video limit text", () => {
    expect(dataUrlBytes(`data:text/plain;base64,${b64(10)}`)).toBe(10);
    expect(dataUrlBytes(`data:text/plain;base64,${b64(11)}`)).toBe(11);
    expect(videoTooLargePicked(7.5 * 1048576)).toBe("视频文件过大 (7.5MB)，桌面端最大支持 7MB（base64 编码后需 < 10MB）");
  });

  it("drops: read, typed, big videos refused, read failures logged", async () => {
    const alerts: string[] = [];
    const logs: string[] = [];
    const files: Record<string, string> = {
      "/d/a.txt": `data:application/octet-stream;base64,${b64(3)}`,
      "/d/big.mp4": `data:video/mp4;base64,${b64(7.5 * 1048576)}`,
      "/d/small.webm": `data:video/webm;base64,${b64(100)}`,
    };
    const got = await attachmentsFromDrop(["/d/a.txt", "/d/big.mp4", "/d/gone.png", "/d/small.webm"], {
      readFileBase64: async (p) => {
        if (!(p in files)) throw new Error("read failed");
        return files[p];
      },
      alert: (t) => alerts.push(t),
      log: (m) => logs.push(m),
    });
    expect(got.map((a) => [a.name, a.type, a.mimeType, a.size, a.url.slice(0, 23)])).toEqual([
      ["a.txt", "file", "text/plain", 3, "data:text/plain;base64,"],
      ["small.webm", "video", "video/webm", 100, "data:video/webm;base64,"],
    ]);
    expect(alerts).toEqual(["视频文件过大 (7.5MB)，最大支持 7MB（base64 编码后需 < 10MB）"]);
    expect(logs).toEqual(["DragDrop read_file_base64 failed"]);
  });
});
