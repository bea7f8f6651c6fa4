// Proxy auto-config of velto. URLs that the rule list blocks, names that do not resolve and
// addresses in the proxy zone take the proxy; everything else goes direct.
// The lists below are filled in when the script is generated.
var proxy = "__PROXY__";

var rules = [
];

var directIpZone = [
];

var proxyIpZone = [
["91.105.192.0", "255.255.254.0"],
["91.108.4.0", "255.255.252.0"],
["91.108.8.0", "255.255.252.0"],
["91.108.12.0", "255.255.252.0"],
["91.108.16.0", "255.255.252.0"],
["91.108.56.0", "255.255.252.0"],
["95.161.64.0", "255.255.240.0"],
["149.154.160.0", "255.255.240.0"],
["2001:67c:4e8::", "ffff:ffff:ffff:0000:0000:0000:0000:0000"],
];

// Whether ip lies in one of the zone's networks. Entries of the other address family are
// skipped: isInNet compares only addresses of one family.
function inZone(ip, zone) {
  var v6 = ip.indexOf(":") >= 0;
  for (var i = 0; i < zone.length; i++) {
    if ((zone[i][0].indexOf(":") >= 0) !== v6) continue;
    if (isInNet(ip, zone[i][0], zone[i][1])) return true;
  }
  return false;
}

// A matcher of Adblock Plus filters, the syntax of the rule list above: "||" anchors a domain
// and its subdomains, "|" anchors the start or the end of the URL, "*" is any text, "^" a
// separator, "/.../" a regular expression, and "@@" makes an exception that wins over every
// blocking filter. Matching ignores letter case. Filters are indexed by a keyword that any URL
// they match must contain as a whole token, so a URL is tested only against the few filters
// whose keyword it holds.
function ruleToRegExpSource(text) {
  return text
    .replace(/\*+/g, "*")
    .replace(/\^\|$/, "^")
    .replace(/\W/g, "\\$&")
    .replace(/\\\*/g, ".*")
    .replace(/\\\^/g, "(?:[\\x00-\\x24\\x26-\\x2C\\x2F\\x3A-\\x40\\x5B-\\x5E\\x60\\x7B-\\x7F]|$)")
    .replace(/^\\\|\\\|/, "^[\\w\\-]+:\\/+(?!\\/)(?:[^\\/]+\\.)?")
    .replace(/^\\\|/, "^")
    .replace(/\\\|$/, "$")
    .replace(/^(\.\*)/, "")
    .replace(/(\.\*)$/, "");
}

function parseRule(text) {
  var exception = false;
  if (text.indexOf("@@") === 0) {
    exception = true;
    text = text.substring(2);
  }
  if (text.length === 0) return null;
  var isRegExp = text.length > 2 && text.charAt(0) === "/" && text.charAt(text.length - 1) === "/";
  var source;
  if (isRegExp) {
    source = text.substring(1, text.length - 1);
  } else {
    text = text.toLowerCase();
    source = ruleToRegExpSource(text);
  }
  var re;
  try {
    re = new RegExp(source, "i");
  } catch (e) {
    return null;  // a broken expression matches nothing
  }
  return { exception: exception, isRegExp: isRegExp, text: text, re: re };
}

function RuleIndex() {
  this.byKeyword = {};
}

// Keys carry a leading blank so that no keyword meets an Object property such as "constructor".
RuleIndex.prototype.keywordOf = function (rule) {
  if (rule.isRegExp) return "";
  var candidates = rule.text.match(/[^a-z0-9%*][a-z0-9%]{3,}(?=[^a-z0-9%*])/g);
  if (!candidates) return "";
  var best = "", bestCount = 0, bestLength = 0;
  for (var i = 0; i < candidates.length; i++) {
    var keyword = candidates[i].substring(1);
    var list = this.byKeyword[" " + keyword];
    var count = list ? list.length : 0;
    if (best === "" || count < bestCount || (count === bestCount && keyword.length > bestLength)) {
      best = keyword;
      bestCount = count;
      bestLength = keyword.length;
    }
  }
  return best;
};

RuleIndex.prototype.add = function (rule) {
  var key = " " + this.keywordOf(rule);
  if (!this.byKeyword[key]) this.byKeyword[key] = [];
  this.byKeyword[key].push(rule.re);
};

RuleIndex.prototype.matchesAny = function (location, tokens) {
  for (var i = 0; i < tokens.length; i++) {
    var list = this.byKeyword[" " + tokens[i]];
    if (!list) continue;
    for (var j = 0; j < list.length; j++) {
      if (list[j].test(location)) return true;
    }
  }
  return false;
};

function RuleMatcher(texts) {
  this.blocking = new RuleIndex();
  this.exceptions = new RuleIndex();
  for (var i = 0; i < texts.length; i++) {
    var rule = parseRule(texts[i]);
    if (rule) (rule.exception ? this.exceptions : this.blocking).add(rule);
  }
}

RuleMatcher.prototype.matches = function (url) {
  var location = url.toLowerCase();
  var tokens = location.match(/[a-z0-9%]{3,}/g) || [];
  tokens.push("");
  if (!this.blocking.matchesAny(location, tokens)) return false;
  return !this.exceptions.matchesAny(location, tokens);
};

var ruleMatcher = null;

function urlMatchesRules(url) {
  if (ruleMatcher === null) ruleMatcher = new RuleMatcher(rules);
  return ruleMatcher.matches(url);
}

function FindProxyForURL(url, host) {
  if (isPlainHostName(host)) return "DIRECT";
  if (urlMatchesRules(url)) return proxy;
  var ip = dnsResolve(host);
  if (!ip) return proxy;
  if (inZone(ip, proxyIpZone)) return proxy;
  return "DIRECT";
}
