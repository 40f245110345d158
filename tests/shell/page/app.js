// Drives the shell's page object and reports what happened through the host's "report" command.
(function () {
  var violations = [];
  document.addEventListener('securitypolicyviolation', function (e) {
    violations.push(e.violatedDirective);
  });

  function settle(promise) {
    return promise.then(function (v) { return { ok: v }; }, function (e) { return { error: e }; });
  }
  function wait(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }

  async function main() {
    var shell = window.__VELGROVE__;
    var out = {
      hasObject: typeof shell === 'object' && shell !== null,
      inlineRan: window.inlineRan === true,
      origin: location.origin,
      storedBefore: localStorage.getItem('velgrove-test')
    };
    localStorage.setItem('velgrove-test', 'kept');
    if (!out.hasObject) return report(out);
    var invoke = shell.core.invoke;
    var tricky = { text: "</script><b>'\"`${x}\\", n: 1.5, list: [1, null, true] };
    out.echo = await settle(invoke('echo', tricky));
    out.fail = await settle(invoke('fail', {}));
    out.unknown = await settle(invoke('no_such_command', {}));
    out.updater = await settle(invoke('plugin:updater|check', {}));
    out.setSize = await settle(invoke('plugin:window|set_size', {}));
    out.later = await settle(invoke('later', {}));
    out.frame = await fromFrame();

    var received = [];
    var unlisten = await shell.event.listen('ping', function (e) { received.push(e); });
    await invoke('emit', { event: 'ping', payload: { text: "</script>'\"", n: 2 } });
    for (var i = 0; i < 100 && received.length === 0; i++) await wait(20);
    out.events = received.slice();
    await unlisten();
    await invoke('emit', { event: 'ping', payload: 'after' });
    await wait(300);
    out.eventsAfterUnlisten = received.length;
    out.violations = violations;
    out.popup = window.open('https://example.com/') === null ? 'refused' : 'opened';
    await report(out);
    // Leaving our origin is refused: the page stays and reports again.
    location.href = 'https://example.com/';
    await wait(500);
    await report({ afterNavigation: location.href });
    await invoke('dialog', {});
  }

  // What a frame of our own origin got when it posted to the native side itself.
  function fromFrame() {
    return new Promise(function (resolve) {
      window.addEventListener('message', function (e) {
        if (e.data && 'frame' in e.data) resolve(e.data.frame);
      });
      var frame = document.createElement('iframe');
      frame.src = '/frame.html';
      document.body.appendChild(frame);
    });
  }

  function report(out) {
    return window.__VELGROVE__.core.invoke('report', out);
  }

  document.addEventListener('visibilitychange', function () {
    window.__VELGROVE__.core.invoke('visibility', { state: document.visibilityState });
  });

  window.addEventListener('load', function () {
    main().catch(function (e) { report({ crashed: String(e) }); });
  });
})();
