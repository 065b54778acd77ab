// A JSON GET of a host that is not the backend. It goes through XMLHttpRequest
// without credentials: the page's fetch interceptor adds the backend token to
// any URL containing "/api/", and an outside host must never receive it.
export function getOutsideJson(url: string, timeoutMs = 10_000): Promise<unknown> {
  return new Promise((resolve, reject) => {
    const x = new XMLHttpRequest();
    x.open("GET", url);
    x.withCredentials = false;
    x.timeout = timeoutMs;
    x.responseType = "text";
    x.onload = () => {
      if (x.status < 200 || x.status >= 300) return reject(new Error(`HTTP ${x.status}`));
      try {
        resolve(JSON.parse(x.responseText));
      } catch {
        reject(new Error("invalid JSON answer"));
      }
    };
    x.onerror = () => reject(new Error("Failed to fetch"));
    x.ontimeout = () => reject(new Error("signal timed out"));
    x.send();
  });
}
