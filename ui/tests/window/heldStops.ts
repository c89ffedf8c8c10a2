// Holds every "stop" the page sends its audio worker until the walk lets it
// go (`window.__heldStops`), so the worker's answer comes after the stop's
// time limit whatever the machine's speed; `window.__unholdStops()` ends it.
export const HOLD_WORKER_STOPS = `const post = Worker.prototype.postMessage;
     window.__heldStops = [];
     window.__unholdStops = () => (Worker.prototype.postMessage = post);
     Worker.prototype.postMessage = function (message, ...rest) {
       if (message && message.type === 'stop') {
         window.__heldStops.push(() => post.call(this, message, ...rest));
         return;
       }
       return post.call(this, message, ...rest);
     };`;
