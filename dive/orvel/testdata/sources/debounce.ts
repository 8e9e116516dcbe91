/**
 * Small helpers for UI code: debounce, throttle and a cancellable fetch with
 * retries. No dependencies.
 */

export type Fn<A extends unknown[]> = (...args: A) => void;

export interface Debounced<A extends unknown[]> extends Fn<A> {
  cancel(): void;
  flush(): void;
}

export function debounce<A extends unknown[]>(fn: Fn<A>, waitMs: number): Debounced<A> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let lastArgs: A | undefined;

  const run = () => {
    timer = undefined;
    if (lastArgs !== undefined) {
      const args = lastArgs;
      lastArgs = undefined;
      fn(...args);
    }
  };

  const debounced = ((...args: A) => {
    lastArgs = args;
    if (timer !== undefined) clearTimeout(timer);
    timer = setTimeout(run, waitMs);
  }) as Debounced<A>;

  debounced.cancel = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
    lastArgs = undefined;
  };
  debounced.flush = () => {
    if (timer !== undefined) {
      clearTimeout(timer);
      run();
    }
  };
  return debounced;
}

export function throttle<A extends unknown[]>(fn: Fn<A>, intervalMs: number): Fn<A> {
  let last = -Infinity;
  let pending: A | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  return (...args: A) => {
    const now = Date.now();
    if (now - last >= intervalMs) {
      last = now;
      fn(...args);
      return;
    }
    pending = args;
    if (timer === null) {
      timer = setTimeout(() => {
        timer = null;
        last = Date.now();
        if (pending) fn(...pending);
        pending = null;
      }, intervalMs - (now - last));
    }
  };
}

export class HttpError extends Error {
  constructor(public readonly status: number, message: string) {
    super(`HTTP ${status}: ${message}`);
    this.name = "HttpError";
  }
}

const sleep = (ms: number, signal?: AbortSignal) =>
  new Promise<void>((resolve, reject) => {
    const t = setTimeout(resolve, ms);
    signal?.addEventListener("abort", () => {
      clearTimeout(t);
      reject(signal.reason ?? new DOMException("Aborted", "AbortError"));
    });
  });

export async function fetchJson<T>(
  url: string,
  { retries = 3, backoffMs = 250, signal }: { retries?: number; backoffMs?: number; signal?: AbortSignal } = {},
): Promise<T> {
  let attempt = 0;
  for (;;) {
    try {
      const res = await fetch(url, { signal, headers: { Accept: "application/json" } });
      if (!res.ok) throw new HttpError(res.status, res.statusText);
      return (await res.json()) as T;
    } catch (err) {
      const retryable = !(err instanceof HttpError) || err.status >= 500;
      if (!retryable || attempt >= retries || signal?.aborted) throw err;
      await sleep(backoffMs * 2 ** attempt, signal);
      attempt += 1;
    }
  }
}

// Usage:
//   const save = debounce((text: string) => console.log("saving", text.length), 300);
//   input.addEventListener("input", (e) => save((e.target as HTMLInputElement).value));
//   const users = await fetchJson<{ id: number; name: string }[]>("/api/users?limit=10");
