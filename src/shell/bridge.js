// The page's bridge to the host, installed before any page script runs.
// Calls go out as JSON text through the "velmora" message handler; answers
// and events come back as JSON text and are parsed here.
(() => {
  'use strict';
  if (window.velmora || !window.webkit || !window.webkit.messageHandlers || !window.webkit.messageHandlers.velmora) return;
  const channel = window.webkit.messageHandlers.velmora;
  const post = (message) => channel.postMessage(JSON.stringify(message));
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  function deliver(kind, key, ok, text) {
    if (kind === 'answer') {
      const call = pending.get(key);
      if (!call) return;
      pending.delete(key);
      let value;
      try {
        value = JSON.parse(text);
      } catch (e) {
        call.reject('invalid answer from the host');
        return;
      }
      if (ok) call.resolve(value);
      else call.reject(value);
    } else if (kind === 'event') {
      const handlers = listeners.get(key);
      if (!handlers || handlers.size === 0) return;
      const payload = JSON.parse(text);
      for (const handler of [...handlers]) {
        try {
          handler({ event: key, payload });
        } catch (e) {
          console.error(e);
        }
      }
    }
  }
  Object.defineProperty(window, '__velmoraDeliver', { value: deliver, writable: false, configurable: false });

  const api = Object.freeze({
    invoke(command, args) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        try {
          post({ kind: 'invoke', id, command: String(command), args: args === undefined ? {} : args });
        } catch (e) {
          pending.delete(id);
          reject(String(e));
        }
      });
    },
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = (e) => handler(e);
      listeners.get(name).add(entry);
      return () => {
        const set = listeners.get(name);
        if (set) set.delete(entry);
      };
    },
    convertFileSrc(path) {
      return 'velmora-file://localhost' + String(path).split('/').map(encodeURIComponent).join('/');
    },
    window: Object.freeze({
      minimize() { post({ kind: 'window', op: 'minimize' }); },
      close() { post({ kind: 'window', op: 'close' }); },
      startDragging() { post({ kind: 'window', op: 'drag' }); },
    }),
  });
  Object.defineProperty(window, 'velmora', { value: api, writable: false, configurable: false, enumerable: true });
})();
