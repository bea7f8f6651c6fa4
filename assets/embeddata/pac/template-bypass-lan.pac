// Proxy auto-config of velto. URLs that the rule list blocks and names that do not resolve take
// the proxy; addresses in the direct zone (loopback, LAN, the direct regions) go direct.
// The lists below are filled in when the script is generated.
var proxy = "__PROXY__";

var rules = [
];

var directIpZone = [
["127.0.0.0", "255.0.0.0"],
["::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"],
["0.0.0.0", "255.0.0.0"],
["10.0.0.0", "255.0.0.0"],
["100.64.0.0", "255.192.0.0"],
["169.254.0.0", "255.255.0.0"],
["172.16.0.0", "255.240.0.0"],
["192.0.0.0", "255.255.255.0"],
["192.0.2.0", "255.255.255.0"],
["192.31.196.0", "255.255.255.0"],
["192.52.193.0", "255.255.255.0"],
["192.88.99.0", "255.255.255.0"],
["192.168.0.0", "255.255.0.0"],
["192.175.48.0", "255.255.255.0"],
["198.18.0.0", "255.254.0.0"],
["198.51.100.0", "255.255.255.0"],
["203.0.113.0", "255.255.255.0"],
["224.0.0.0", "224.0.0.0"],
["fc00::", "fe00::"],
["ff00::", "ff00::"],
["fe80::", "ffc0::"],
];

var proxyIpZone = [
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
  if (inZone(ip, directIpZone)) return "DIRECT";
  return proxy;
}
