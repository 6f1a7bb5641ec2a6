// The page's bridge to the host, installed before any page script runs.
// Calls go out as JSON text through the "velmora" message handler; answers
// and events come back as JSON text (as its UTF-8 bytes when the host's web
// process extension hands them over) and are parsed here.
(() => {
  'use strict';
  if (window.velmora || !window.webkit || !window.webkit.messageHandlers || !window.webkit.messageHandlers.velmora) return;
  const channel = window.webkit.messageHandlers.velmora;
  // The host refuses messages above 16 MiB; they are refused here already,
  // without the copy.
  const maxMessage = 16 * 1024 * 1024;
  const post = (message) => {
    const text = JSON.stringify(message);
    if (typeof text !== 'string') throw new TypeError('invalid message from the page: it cannot be written as JSON');
    if (text.length > maxMessage) throw new RangeError('invalid message from the page: it is larger than 16 MiB');
    channel.postMessage(text);
  };
  // The host's text, byte for byte: no byte-order mark is dropped.
  const decoder = new TextDecoder('utf-8', { ignoreBOM: true });
  const textOf = (text) => (typeof text === 'string' ? text : decoder.decode(text));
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
        value = JSON.parse(textOf(text));
      } catch (e) {
        call.reject('invalid answer from the host');
        return;
      }
      if (ok) call.resolve(value);
      else call.reject(value);
    } else if (kind === 'event') {
      const handlers = listeners.get(key);
      if (!handlers || handlers.size === 0) return;
      let payload;
      try {
        payload = JSON.parse(textOf(text));
      } catch (e) {
        console.error('invalid event from the host');
        return;
      }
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
          // Text JSON cannot hold (a cycle, a BigInt), nesting too deep for
          // the engine, a message too large: refused at once.
          pending.delete(id);
          reject(e && e.message ? String(e.message) : String(e));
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
