"""How well the keyboard focus shows, measured in the real window from the
computed styles of the focused control: its outline and box shadows are its
rings; each ring is compared with the colour those pixels have without the
focus (outside the control: what the page shows around it, read beside
each of its edges; inside: the control's own background). The focus shows
when one ring at least 2 pixels wide differs from that by 3:1 or more
(WCAG's contrast ratio), and is not cut off by a scrolling or clipping
area around the control.

RING (a script for Driver.execute) answers for the focused control:
{label, ok, best (the best ratio of a ring), rings [...], clipped}."""
from webdriver import Keys

RING = r"""
const a = document.activeElement;
if (!a || a === document.body) return null;
const parse = text => {
  const m = /rgba?\(([^)]*)\)/.exec(text || '');
  if (!m) return null;
  const p = m[1].split(/[ ,\/]+/).filter(Boolean).map(Number);
  return {r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1};
};
const over = (top, under) => ({r: top.r * top.a + under.r * (1 - top.a), g: top.g * top.a + under.g * (1 - top.a),
                               b: top.b * top.a + under.b * (1 - top.a), a: 1});
// The colour an element shows: its background over those of the elements
// it lies in, down to the first opaque one.
const shows = el => {
  const layers = [];
  for (let e = el; e && e.nodeType === 1; e = e.parentElement) {
    const c = parse(getComputedStyle(e).backgroundColor);
    if (c && c.a > 0) {
      layers.push(c);
      if (c.a >= 1) break;
    }
  }
  let out = {r: 255, g: 255, b: 255, a: 1};
  for (let i = layers.length - 1; i >= 0; i--) out = over(layers[i], out);
  return out;
};
const lum = c => {
  const f = v => { v /= 255; return v <= 0.04045 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b);
};
const ratio = (x, y) => { const l1 = lum(x), l2 = lum(y); return (Math.max(l1, l2) + 0.05) / (Math.min(l1, l2) + 0.05); };
const hex = c => '#' + [c.r, c.g, c.b].map(v => Math.round(v).toString(16).padStart(2, '0')).join('');

// A tick box's or a drop-down list's rings are drawn by the label (or
// holder) that holds it.
const holder = a.parentElement && a.parentElement.matches('label, .focus-holder') ? a.parentElement : null;
const ringed = holder && getComputedStyle(holder).outlineStyle !== 'none' ? holder : a;
const cs = getComputedStyle(ringed);
const box = ringed.getBoundingClientRect();
// What lies around the control: the page beside the middle of each edge,
// 3 pixels out (sides off the window are left out).
const around = [];
for (const [x, y] of [[box.left - 3, box.top + box.height / 2], [box.right + 3, box.top + box.height / 2],
                      [box.left + box.width / 2, box.top - 3], [box.left + box.width / 2, box.bottom + 3]]) {
  if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) continue;
  const hit = document.elementsFromPoint(x, y).find(e => e !== ringed && !ringed.contains(e));
  if (hit) around.push(shows(hit));
}
if (!around.length) around.push(shows(ringed.parentElement));
const own = shows(ringed);

// The rings: [colour, width seen, inside?].
const rings = [];
const outlineWidth = cs.outlineStyle === 'none' ? 0 : parseFloat(cs.outlineWidth) || 0;
const offset = parseFloat(cs.outlineOffset) || 0;
const outlineColour = parse(cs.outlineColor);
// The band the outline covers, in pixels from the edge, outwards and inwards.
const outBand = outlineWidth && offset >= 0 ? [offset, offset + outlineWidth] : [0, 0];
const inBand = outlineWidth && offset < 0 ? [Math.max(0, -offset - outlineWidth), -offset] : [0, 0];
if (outlineWidth && outlineColour) rings.push({colour: outlineColour, width: outlineWidth, inside: offset < 0});
const shadow = /(rgba?\([^)]*\))\s+(-?[\d.]+)px\s+(-?[\d.]+)px\s+(-?[\d.]+)px\s+(-?[\d.]+)px(\s+inset)?/g;
for (let m; (m = shadow.exec(cs.boxShadow || ''));) {
  const [x, y, blur, spread] = [m[2], m[3], m[4], m[5]].map(Number);
  if (x || y || blur || spread <= 0) continue;
  const inside = !!m[6];
  const band = inside ? inBand : outBand;
  const covered = Math.max(0, Math.min(spread, band[1]) - Math.max(0, band[0]));
  rings.push({colour: parse(m[1]), width: spread - covered, inside});
}
const measured = rings.map(ring => {
  const against = ring.inside ? [own] : around;
  const worst = Math.min(...against.map(c => ratio(ring.colour, c)));
  return {colour: hex(ring.colour), width: ring.width, inside: ring.inside,
          against: against.map(hex), ratio: Math.round(worst * 100) / 100};
});
const best = Math.max(0, ...measured.filter(r => r.width >= 2).map(r => r.ratio));

// Cut off: an outer ring reaching past a clipping area around the control.
const reaches = [outBand[1]];
for (let m; (m = shadow.exec(cs.boxShadow || ''));) if (!m[6] && !Number(m[4])) reaches.push(Number(m[5]));
const reach = Math.max(0, ...reaches);
let clipped = null;
if (reach > 0) {
  // The body's overflow is the window's when the root's is visible.
  const bodyIsWindow = getComputedStyle(document.documentElement).overflowX === 'visible';
  for (let e = ringed.parentElement; e && e !== document.documentElement; e = e.parentElement) {
    const s = getComputedStyle(e);
    if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
    if (e === document.body && bodyIsWindow) continue;
    const r = e.getBoundingClientRect();
    const inner = {left: r.left + e.clientLeft, top: r.top + e.clientTop};
    inner.right = inner.left + e.clientWidth;
    inner.bottom = inner.top + e.clientHeight;
    if (box.left - reach < inner.left - 0.5 || box.top - reach < inner.top - 0.5 ||
        box.right + reach > inner.right + 0.5 || box.bottom + reach > inner.bottom + 0.5) {
      clipped = e.className || e.tagName;
      break;
    }
  }
}
const label = (a.getAttribute('aria-label') || (a.labels && a.labels.length ? a.labels[0].textContent : '')
  || (a.innerText || a.value || '')).replace(/\s+/g, ' ').trim().slice(0, 200);
return {label, ok: best >= 3 && !clipped, best, rings: measured, clipped, visible: a.matches(':focus-visible')};
"""


class RingCheck:
    """Mixed into a KeyboardWalk test: measures the focus ring of every
    control the walks stop at (ring()), and walks round a layer."""

    def ring(self, where):
        """Measures the focused control's ring; a ring under 3:1, or cut
        off, fails the test with what was measured."""
        seen = self.d.execute(RING)
        self.assertIsNotNone(seen, "%s: nothing has the focus" % where)
        self.assertTrue(seen["ok"], "%s: the focus ring of %r does not show: %r" % (where, seen["label"], seen))
        return seen

    def rings_round(self, where, limit=40):
        """Tabs round a modal layer (its focus trap brings Tab back to the
        start), measuring each control's ring; answers the labels seen."""
        # From the first Tab stop (what the layer focused first may be no
        # stop of the round, such as its heading).
        self.send(Keys.TAB)
        self.d.execute("window.__ringStart = document.activeElement")
        seen = [self.ring(where)["label"]]
        for _ in range(limit):
            self.send(Keys.TAB)
            if self.d.execute("return document.activeElement === window.__ringStart"):
                return seen
            seen.append(self.ring(where)["label"])
        self.fail("%s: Tab never came back round (seen %r)" % (where, seen))
