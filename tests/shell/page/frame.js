// A frame inside the page posts to the native side directly: only the page's main frame may call.
(function () {
  function tell(value) { parent.postMessage({ frame: value }, '*'); }
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers.velgrove;
  if (!port) return tell('no handler');
  port.postMessage({ cmd: 'echo', args: { from: 'frame' } }).then(function (reply) {
    tell(typeof reply === 'string' ? JSON.parse(reply) : reply);
  }, function (e) {
    tell({ thrown: String(e) });
  });
})();
