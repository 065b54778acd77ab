// Voice notes: the microphone is recorded as "audio/webm" until stopped. A
// recorder that cannot start releases the microphone at once and says why.

export interface VoiceDeps {
  getUserMedia(): Promise<MediaStream>;
  /** May throw (format not supported, no recorder in this engine). */
  makeRecorder(stream: MediaStream): MediaRecorder;
  /** No access to the microphone. */
  denied(): void;
  /** The recorder could not start; the microphone is released. */
  failed(error: string): void;
  /** The recording stopped; the microphone is released. */
  done(blob: Blob): void;
}

/** Starts a recording; answers its recorder, or null when none runs. */
export async function startVoice(d: VoiceDeps): Promise<Pick<MediaRecorder, "stop"> | null> {
  let stream: MediaStream;
  try {
    stream = await d.getUserMedia();
  } catch {
    d.denied();
    return null;
  }
  const release = () => stream.getTracks().forEach((tr) => tr.stop());
  const chunks: Blob[] = [];
  try {
    const rec = d.makeRecorder(stream);
    rec.ondataavailable = (e) => {
      if (e.data.size) chunks.push(e.data);
    };
    rec.onstop = () => {
      release();
      d.done(new Blob(chunks, { type: "audio/webm" }));
    };
    rec.start();
    return rec;
  } catch (e) {
    release();
    d.failed(e instanceof Error ? e.message || e.name : String(e));
    return null;
  }
}
