// kestrova kernel script.
//
// This script travels inside every recording. During replay it runs twice:
// in kestrova itself (kestrova.env === "backend"), where it decides which
// recorded exchange answers each request of the browser, and inside every
// page of the browser (kestrova.env === "browser"), where it reports page
// loads. Edit kestrova.config below to tune how requests are matched.
(function () {
  'use strict';

  kestrova.config = {
    // normalize: URL rewrites applied before a request is compared with the
    // recording. Each key is a match pattern (Chrome extension syntax:
    // "<scheme>://<host>/<path>", where the scheme may be "*" for http and
    // https, the host may be "*" or start with "*." to take in subdomains,
    // and "*" in the path matches anything; the query never takes part).
    // Each value is a function that receives the parsed URL and changes it
    // in place. Entries run in the order written here, and they run on both
    // sides of the comparison: the new request and each recorded one.
    // Typical use: drop query parameters that change from run to run.
    //
    //   url.params.strip('utm_*', 'ts')   removes utm_... and ts
    //   url.params.strip('!id', '!page')  keeps only id and page
    normalize: {
      // 'https://*.example.com/*': (url) => { url.params.strip('utm_*', '_'); },
      // 'https://api.example.com/v1/events*': (url) => { url.params.strip('!type'); },
    },

    // static: match patterns of requests that may be answered any number of
    // times by the same recorded exchange (fonts, images, scripts that the
    // page loads again and again). Other exchanges answer one request each,
    // in recording order.
    static: [
      // 'https://fonts.gstatic.com/*',
      // '*://*.example-cdn.com/assets/*',
    ],
  };

  // ---- Instructions ----------------------------------------------------

  // Runs one kernel instruction; resolves with its parsed reply (an empty
  // reply is null).
  function op(ins, extra) {
    return new Promise((resolve, reject) => {
      const onReply = (text) => {
        try {
          resolve(text === '' ? null : JSON.parse(text));
        } catch (err) {
          reject(err);
        }
      };
      const refused = kestrova.__op(onReply, reject, JSON.stringify(ins), extra);
      if (refused !== undefined) reject(refused);
    });
  }

  op.GET = (key) => op({ op: 'GET', args: { key } });
  op.SET = (key, value) => op({ op: 'SET', args: { key, value } });
  op.PUBLISH = (topic, data) => op({ op: 'PUBLISH', args: { topic, data } });
  op.GETBLOB = (id) => op({ op: 'GETBLOB', args: { id } });
  op.GETLINK = (path) => op({ op: 'GETLINK', args: { path } });

  // Resolves with the subscription's identifier once the kernel has
  // acknowledged it (its first null message): only then does a publication
  // reach the callback. The reply with the identifier and the acknowledgement
  // may arrive in either order.
  op.SUBSCRIBE = (topic, callback) => new Promise((resolve, reject) => {
    let id;
    let acked = false;
    const ready = () => {
      if (id === undefined || !acked) return;
      console.log(`SUBSCRIBE: ${topic}: ${id}: initialized`);
      resolve(id);
    };
    const onMessage = (text) => {
      const message = JSON.parse(text);
      if (!acked && message === null) {
        acked = true;
        ready();
        return;
      }
      const shown = text.length < 50 ? text : `${text.length} bytes`;
      console.log(`SUBSCRIBE: ${topic}: received message: <<${shown}>>`);
      callback(message);
    };
    op({ op: 'SUBSCRIBE', args: { topic } }, onMessage).then(
      (reply) => {
        id = reply;
        ready();
      },
      (err) => reject(`SUBSCRIBE: failed setup: ${err}`));
  });

  kestrova.op = op;

  // ---- URLs --------------------------------------------------------------

  function decode(text) {
    try {
      return decodeURIComponent(text);
    } catch (err) {
      return text;
    }
  }

  // Whole-string regular expressions, compiled once per pattern.
  const anchored = new Map();
  function anchoredRegExp(source) {
    let re = anchored.get(source);
    if (!re) {
      re = new RegExp(`^(?:${source})$`);
      anchored.set(source, re);
    }
    return re;
  }

  // "*" matches every name; otherwise "*" is any text and "?" one character.
  function nameMatcher(pattern) {
    if (pattern === '*') return () => true;
    const re = anchoredRegExp(pattern.replace(/\*/g, '.*').replace(/\?/g, '.'));
    return (name) => re.test(name);
  }

  // Query parameters in their first order; setting a name again keeps its
  // place and takes the new value.
  class URLParams {
    constructor(searchString) {
      this.params_ = new Map();
      if (searchString === undefined || searchString === null) return;
      let text = String(searchString);
      if (text === '' || text === '?') return;
      if (text.startsWith('?')) text = text.slice(1);
      for (const part of text.split('&')) {
        const eq = part.indexOf('=');
        if (eq < 0) {
          this.set(decode(part), '');
        } else {
          this.set(decode(part.slice(0, eq)), decode(part.slice(eq + 1)));
        }
      }
    }

    get(name) { return this.params_.get(name); }
    has(name) { return this.params_.has(name); }
    set(name, value) { this.params_.set(name, value); return this; }
    delete(name) { this.params_.delete(name); return this; }

    // strip('a', 'b*') removes those names; strip('!a', '!b') keeps only
    // those; a removal pattern also removes a kept name that it matches.
    strip(...patterns) {
      const keep = [];
      const remove = [];
      for (const p of patterns) {
        if (p.startsWith('!')) {
          keep.push(nameMatcher(p.slice(1)));
        } else {
          remove.push(nameMatcher(p));
        }
      }
      for (const name of [...this.params_.keys()]) {
        const kept = keep.length === 0 || keep.some((m) => m(name));
        if (!kept || remove.some((m) => m(name))) this.params_.delete(name);
      }
      return this;
    }

    // Re-encoding brings both sides of a comparison to one spelling.
    toString() {
      if (this.params_.size === 0) return '';
      const parts = [];
      for (const [name, value] of this.params_) {
        parts.push(value === '' ? encodeURIComponent(name)
                                : `${encodeURIComponent(name)}=${encodeURIComponent(value)}`);
      }
      return `?${parts.join('&')}`;
    }
  }

  // scheme "https:", host as written (port and user included), pathname
  // from the first "/" ("/" when none), params; the fragment is dropped.
  class URL {
    constructor(raw) {
      const text = String(raw);
      const sep = text.indexOf('://');
      if (sep < 0) throw new Error(`invalid URL: missing scheme: ${raw}`);
      this.scheme = `${text.slice(0, sep)}:`;
      let rest = text.slice(sep + 3);
      const hash = rest.indexOf('#');
      if (hash >= 0) rest = rest.slice(0, hash);
      let query = '';
      const q = rest.indexOf('?');
      if (q >= 0) {
        query = rest.slice(q);
        rest = rest.slice(0, q);
      }
      const slash = rest.indexOf('/');
      this.host = slash < 0 ? rest : rest.slice(0, slash);
      this.pathname = slash < 0 ? '/' : rest.slice(slash);
      this.params = new URLParams(query);
    }

    toString() {
      return `${this.scheme}//${this.host}${this.pathname}${this.params.toString()}`;
    }

    // Chrome extension match patterns, tested against scheme, host and path.
    match(pattern) {
      if (pattern === '<all_urls>') {
        return this.scheme === 'http:' || this.scheme === 'https:' || this.scheme === 'file:';
      }
      const sep = pattern.indexOf('://');
      if (sep < 0) return false;
      const scheme = pattern.slice(0, sep);
      if (scheme === '*') {
        if (this.scheme !== 'http:' && this.scheme !== 'https:') return false;
      } else if (`${scheme}:` !== this.scheme) {
        return false;
      }
      const rest = pattern.slice(sep + 3);
      const slash = rest.indexOf('/');
      const host = slash < 0 ? rest : rest.slice(0, slash);
      const path = slash < 0 ? '/' : rest.slice(slash);
      if (host !== '*') {
        if (host.startsWith('*.')) {
          const base = host.slice(2);
          if (this.host !== base && !this.host.endsWith(`.${base}`)) return false;
        } else if (host !== this.host) {
          return false;
        }
      }
      return anchoredRegExp(path.replace(/\*/g, '.*')).test(this.pathname);
    }
  }

  // General helpers for scripts that match URLs as text.
  function matchesPattern(url, pattern) {
    if (pattern === null || pattern === undefined) return false;
    if (typeof pattern === 'string') return url.includes(pattern);
    if (pattern instanceof RegExp) return pattern.test(url);
    if (typeof pattern === 'object') {
      if (pattern.__type === 'glob') {
        const source = String(pattern.pattern)
          .replace(/[.+^${}()|[\]\\]/g, '\\$&')
          .replace(/\*/g, '.*')
          .replace(/\?/g, '.');
        return new RegExp(source).test(url);
      }
      if (pattern.__type === 'exact') return pattern.pattern === url;
    }
    return false;
  }

  function matchesAny(url, patterns) {
    return Array.isArray(patterns) && patterns.some((p) => matchesPattern(url, p));
  }

  Object.assign(kestrova, { URL, URLParams, matchesPattern, matchesAny });

  function normalizeURL(url, rules = Object.entries(kestrova.config.normalize || {})) {
    for (const [pattern, fn] of rules) {
      if (url.match(pattern)) fn(url);
    }
    return url;
  }

  // A URL that is already spelled as URL gives it back: a scheme, a host
  // without "?" or "#", a path, and at most a query of name=value pairs made
  // of characters that decoding and encoding leave alone.
  const canonicalURL =
    /^[A-Za-z][A-Za-z0-9+.-]*:\/\/[^/?#]*\/[^?#]*(?:\?[A-Za-z0-9\-_.!~*'()]+=[A-Za-z0-9\-_.!~*'()]+(?:&[A-Za-z0-9\-_.!~*'()]+=[A-Za-z0-9\-_.!~*'()]+)*)?$/;

  function hasRepeatedName(query) {
    const names = new Set();
    for (const part of query.split('&')) {
      const name = part.slice(0, part.indexOf('='));
      if (names.has(name)) return true;
      names.add(name);
    }
    return false;
  }

  // The text of normalizeURL(new URL(raw)), without building the URL when
  // there is nothing to normalise and the text is canonical already. Throws
  // as new URL does.
  function normalizedKey(raw, rules) {
    const text = String(raw);
    if (rules.length === 0 && canonicalURL.test(text)) {
      const q = text.indexOf('?');
      if (q < 0 || text.indexOf('&', q) < 0 || !hasRepeatedName(text.slice(q + 1))) return text;
    }
    return normalizeURL(new URL(text), rules).toString();
  }

  function elapsed(since) {
    return ((performance.now() - since) / 1000).toFixed(3);
  }

  // ---- Backend: answers the browser's requests ----------------------------

  // The recorded request of an exchange: the browser's manifest, or the
  // request as sent upstream when there is no manifest.
  function recorded(ex) {
    return (ex && (ex.manifest || ex.request)) || {};
  }

  // Positions of the exchanges of one normalised URL, in recording order.
  // A lookup for a method (null: any method, as for OPTIONS) starts at that
  // method's head, and a head only moves past exchanges that can no longer
  // answer it (used up, or recorded with another method), so each exchange
  // is stepped over at most once per head.
  class Bucket {
    constructor(list = []) {
      this.list = list;
      this.heads = new Map();
    }
    first(exchanges, method) {
      const list = this.list;
      let h = this.heads.get(method) || 0;
      while (h < list.length && !answers(exchanges[list[h]], method)) h++;
      this.heads.set(method, h);
      return h < list.length ? list[h] : -1;
    }
  }

  function answers(ex, method) {
    return !ex.consumed && (method === null || recorded(ex).method === method);
  }

  // Most URLs are recorded once: their entry is the exchange's position
  // itself, and a bucket only appears for the second one.
  function firstOf(entry, exchanges, method) {
    if (entry === undefined) return -1;
    if (typeof entry === 'number') return answers(exchanges[entry], method) ? entry : -1;
    return entry.first(exchanges, method);
  }

  class Backend {
    constructor() {
      this.exchanges = [];
      this.loaded = new Promise((resolve) => { this.markLoaded = resolve; });
    }

    async init() {
      const cfg = kestrova.config;
      console.log(`init: kestrova.config: normalize=${Object.keys(cfg.normalize || {}).length}, ` +
                  `static=${(cfg.static || []).length}`);
      const start = performance.now();
      await op.SUBSCRIBE('close', () => console.log(`received close after ${elapsed(start)}ms`));
      this.load();
      await op.SUBSCRIBE('http:backend', (message) => this.onRequest(message));
    }

    load() {
      op.GET('exchanges').then((list) => {
        this.exchanges = Array.isArray(list) ? list : [];
        this.index();
        console.log(`loaded exchanges: total=${this.exchanges.length}`);
        this.markLoaded();
      }).catch((err) => console.log(`failed to load exchanges: ${err}`));
    }

    // Matching is by method and normalised URL, and OPTIONS by URL alone, so
    // the exchanges are indexed by normalised URL once, when they load: a
    // request then costs the same whatever the size of the recording. The
    // answers are those of walking the list from the start. An exchange whose
    // URL cannot be parsed goes in the "bad" bucket: the walk would fail on
    // it, so a lookup that reaches it fails too.
    index() {
      this.byURL = new Map();
      this.bad = new Bucket();
      const rules = Object.entries(kestrova.config.normalize || {});
      const exchanges = this.exchanges;
      for (let i = 0; i < exchanges.length; i++) {
        let key;
        try {
          key = normalizedKey(recorded(exchanges[i]).url, rules);
        } catch (err) {
          this.bad.list.push(i);
          continue;
        }
        const entry = this.byURL.get(key);
        if (entry === undefined) {
          this.byURL.set(key, i);
        } else if (typeof entry === 'number') {
          this.byURL.set(key, new Bucket([entry, i]));
        } else {
          entry.list.push(i);
        }
      }
    }

    async onRequest(message) {
      try {
        await this.loaded;
        const { topic, manifest } = message;
        console.log(`${topic}: handling method=${JSON.stringify(manifest.method)} ` +
                    `url=${JSON.stringify(manifest.url)}`);
        const start = performance.now();
        const ex = this.handle(topic, manifest);
        console.log(`${topic}: handled in ${elapsed(start)}ms`);
        const n = await op.PUBLISH(topic, ex);
        console.log(`${topic}: PUBLISH=${n}`);
      } catch (err) {
        console.log(`failed to handle http:backend message=${JSON.stringify(message)}: ${err}`);
      }
    }

    // The first unconsumed exchange with the request's method (any method
    // for OPTIONS) and normalised URL; used up unless the request is static.
    handle(topic, manifest) {
      const statics = kestrova.config.static || [];
      const isStatic = statics.length > 0 && (() => {
        const lhs = new URL(manifest.url);
        return statics.some((p) => lhs.match(p));
      })();
      const key = normalizedKey(manifest.url, Object.entries(kestrova.config.normalize || {}));
      console.log(`evaluating exchanges: manifest.url=${manifest.url}, normalized=${key}`);

      const method = manifest.method === 'OPTIONS' ? null : manifest.method;
      const i = firstOf(this.byURL.get(key), this.exchanges, method);
      const j = this.bad.first(this.exchanges, method);
      if (j >= 0 && (i < 0 || j < i)) {
        this.logEvaluating(topic, j);
        normalizeURL(new URL(recorded(this.exchanges[j]).url));  // throws as the walk would
      }
      if (i < 0) {
        console.log(`${topic}: handle: no match found for method=${JSON.stringify(manifest.method)} ` +
                    `url=${JSON.stringify(manifest.url)}`);
        return null;
      }
      this.logEvaluating(topic, i);
      const ex = this.exchanges[i];
      if (!isStatic) ex.consumed = true;
      console.log(`${topic}: returning exchanges[${i}]: ${ex.exchange_id}`);
      return ex;
    }

    logEvaluating(topic, i) {
      const ex = this.exchanges[i];
      const rec = recorded(ex);
      console.log(`${topic}: evaluating exchanges[${i}]: ${ex.exchange_id} ` +
                  `(method=${rec.method}, url=${rec.url})`);
    }
  }

  // ---- Browser: reports page loads ----------------------------------------

  function pick(from, keys) {
    const out = {};
    if (!from) return out;
    for (const k of keys) out[k] = from[k];
    return out;
  }

  function pageLoad() {
    const doc = document;
    const perf = typeof performance !== 'undefined' ? performance : {};
    return {
      location: pick(window.location, ['href', 'protocol', 'host', 'hostname', 'port',
                                       'pathname', 'search', 'hash', 'origin']),
      document: pick(doc, ['title', 'readyState', 'characterSet', 'contentType', 'referrer',
                           'documentURI', 'compatMode', 'designMode', 'visibilityState', 'dir']),
      documentElement: pick(doc.documentElement, ['lang', 'clientWidth', 'clientHeight',
                                                  'scrollWidth', 'scrollHeight']),
      body: doc.body ? pick(doc.body, ['clientWidth', 'clientHeight', 'scrollWidth',
                                       'scrollHeight']) : null,
      window: pick(window, ['innerWidth', 'innerHeight', 'outerWidth', 'outerHeight', 'screenX',
                            'screenY', 'devicePixelRatio']),
      screen: pick(window.screen, ['width', 'height', 'availWidth', 'availHeight', 'colorDepth',
                                   'pixelDepth']),
      navigator: pick(window.navigator, ['userAgent', 'language', 'languages', 'platform',
                                         'cookieEnabled', 'onLine', 'hardwareConcurrency',
                                         'maxTouchPoints']),
      timing: pick(perf.timing || {}, ['navigationStart', 'domLoading', 'domInteractive',
                                       'domContentLoadedEventStart', 'domContentLoadedEventEnd',
                                       'domComplete', 'loadEventStart', 'loadEventEnd']),
      navigation: pick(perf.navigation || {}, ['type', 'redirectCount']),
      counts: {
        forms: doc.forms.length,
        links: doc.links.length,
        images: doc.images.length,
        scripts: doc.scripts.length,
        styleSheets: doc.styleSheets.length,
      },
    };
  }

  class Browser {
    init() {
      try {
        window.addEventListener('load', () => {
          op.PUBLISH('system:events', { type: 'browser.page_load', data: pageLoad() })
            .catch((err) => console.log(`kestrova: page load report failed: ${err}`));
        });
      } catch (err) {
        console.log(`kestrova: init failed: ${err}`);
      }
    }
  }

  Object.assign(kestrova, { Backend, Browser });

  // ---- Start ---------------------------------------------------------------

  async function main() {
    const env = kestrova.env;
    console.log(`[kestrova.env=${JSON.stringify(env)}] starting main`);
    try {
      if (env === 'backend') {
        kestrova.backend = new Backend();
        await kestrova.backend.init();
      } else if (env === 'browser') {
        new Browser().init();
      }
    } catch (err) {
      console.log(`[kestrova.env=${JSON.stringify(env)}] main failed: ${err}`);
    }
  }

  main();
})();
