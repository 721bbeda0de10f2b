// A stand-in for the native command channel, injected by the browser tests before the page's
// own scripts run. It is never part of the built front end.
//
// Scenario: window.__FAKE_SCENARIO__ = { commandName: answer, ... } where an answer is
//   { value: <json> }         resolve with the value
//   { error: <json> }         reject with the value (a string, as the backend does)
//   { hold: true }            never answer until the test calls __fake.settle(name, answer)
//   { seq: [answer, ...] }    successive calls take successive answers (the last one repeats)
//   { byArg: "url", answers: { <value>: answer, ... }, otherwise: answer }
//                             the answer chosen by one argument's value
// Calls are recorded in __fake.calls; __fake.emit(event, payload) delivers a window event.
(() => {
  const scenario = window.__FAKE_SCENARIO__ || {};
  const callbacks = new Map();
  const listeners = [];
  const held = [];
  let nextId = 1;
  let nextListener = 1;
  const counts = {};

  function pick(name, args) {
    const a = scenario[name];
    if (!a) return undefined;
    if (a.byArg) return a.answers[args[a.byArg]] ?? a.otherwise;
    if (a.seq) {
      const i = counts[name] || 0;
      counts[name] = i + 1;
      return a.seq[Math.min(i, a.seq.length - 1)];
    }
    return a;
  }

  function answer(name, args) {
    if (name === "event.listen") {
      const id = nextListener++;
      listeners.push({ id, event: args.event, handler: args.handler });
      return { value: id };
    }
    if (name === "event.unlisten") {
      const i = listeners.findIndex((l) => l.id === args.eventId);
      if (i >= 0) listeners.splice(i, 1);
      return { value: null };
    }
    const a = pick(name, args);
    if (a) return a;
    if (name === "app.version") return { value: "0.3.10" };
    if (name === "updater.check") return { value: null };
    if (name === "update_settings") return { value: null };
    if (name === "track") return { value: null };
    return { error: `No fake answer for ${name}` };
  }

  const fake = {
    calls: [],
    set(name, a) {
      scenario[name] = a;
      counts[name] = 0;
    },
    settle(name, a) {
      const i = held.findIndex((h) => h.name === name);
      if (i < 0) return false;
      const [h] = held.splice(i, 1);
      if ("error" in a) h.reject(a.error);
      else h.resolve(a.value);
      return true;
    },
    heldCount(name) {
      return held.filter((h) => h.name === name).length;
    },
    emit(event, payload) {
      for (const l of listeners.filter((x) => x.event === event)) {
        const cb = callbacks.get(l.handler);
        if (cb) cb({ event, id: l.id, payload });
      }
    },
    deliver(callbackId, message) {
      const cb = callbacks.get(callbackId);
      if (cb) cb(message);
    },
    listenerCount(event) {
      return listeners.filter((l) => l.event === event).length;
    },
    count(name) {
      return fake.calls.filter((c) => c.name === name).length;
    },
  };

  window.__fake = fake;
  window.__VELMORA_IPC__ = Object.freeze({
    invoke(name, args) {
      fake.calls.push({ name, args: JSON.parse(JSON.stringify(args)), at: Date.now() });
      const a = answer(name, args);
      return new Promise((resolve, reject) => {
        if (a.hold) held.push({ name, resolve, reject });
        else if ("error" in a) setTimeout(() => reject(a.error), 0);
        else setTimeout(() => resolve(a.value), 0);
      });
    },
    registerCallback(fn) {
      const id = nextId++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
  });
})();
