// The page side of the native bridge. The shell injects `__HALVORAN_IPC__` at document start;
// everything in the web UI goes through the functions here, so tests can swap in a fake.

export type Unlisten = () => void;

export interface NativeBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  channel(onMessage: (message: unknown) => void): unknown;
}

interface InjectedIpc {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  channel(onMessage: (message: unknown) => void): unknown;
}

declare global {
  interface Window {
    __HALVORAN_IPC__?: InjectedIpc;
  }
}

function injectedBridge(): NativeBridge {
  return {
    invoke(cmd, args) {
      const ipc = window.__HALVORAN_IPC__;
      if (!ipc) return Promise.reject("the native bridge is not available");
      return ipc.invoke(cmd, args);
    },
    listen(event, handler) {
      const ipc = window.__HALVORAN_IPC__;
      if (!ipc) return Promise.reject("the native bridge is not available");
      return ipc.listen(event, handler);
    },
    channel(onMessage) {
      const ipc = window.__HALVORAN_IPC__;
      if (!ipc) throw new Error("the native bridge is not available");
      return ipc.channel(onMessage);
    },
  };
}

let bridge: NativeBridge | null = null;

function current(): NativeBridge {
  if (!bridge) bridge = injectedBridge();
  return bridge;
}

/** Replaces the bridge (tests). */
export function setBridge(next: NativeBridge | null): void {
  bridge = next;
}

/** Invokes a native command. Rejections carry the shell's text. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return current().invoke(cmd, args) as Promise<T>;
}

/** Listens to a shell event; resolves to the function that stops listening. */
export function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  return current().listen(event, handler as (payload: unknown) => void);
}

/** An ordered progress channel to pass in a command's arguments. */
export class Channel<T = unknown> {
  onmessage: (message: T) => void = () => {};
  private readonly reference: unknown;

  constructor() {
    this.reference = current().channel((message) => this.onmessage(message as T));
  }

  toJSON(): unknown {
    return this.reference;
  }
}

export function appVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}

export function restartApp(): Promise<void> {
  return invoke<void>("plugin:process|restart");
}

export function startDragging(): Promise<void> {
  return invoke<void>("plugin:window|start_dragging");
}
