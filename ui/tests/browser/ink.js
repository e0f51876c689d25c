// Texts whose drawn glyphs reach past a box that clips them (a dot below the line cut off): for
// each element matched by the selector, the glyphs' extent above the first baseline and below the
// last one, measured with the element's own font, against every clipping box around it.
// Returns "text: why" lines; empty when every glyph shows whole. Runs inside the page.
// With own, the element's own box counts as clipping it too (text whose glyphs leave their line
// box is not always drawn again there); scroll boxes, which clip on purpose, can be left out.
(selector, { own = false, scrollBoxes = true, tolerance = 0.5 } = {}) => {
  const out = [];
  const canvas = document.createElement("canvas").getContext("2d");
  const baseline = (el, first) => {
    const probe = document.createElement("span");
    probe.style.cssText = "display:inline-block;width:0;height:0;vertical-align:baseline";
    first ? el.prepend(probe) : el.append(probe);
    const y = probe.getBoundingClientRect().bottom;
    probe.remove();
    return y;
  };
  for (const el of document.querySelectorAll(selector)) {
    const text = el.textContent.trim();
    if (!text || el.getClientRects().length === 0) continue;
    const s = getComputedStyle(el);
    canvas.font = `${s.fontStyle} ${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
    const m = canvas.measureText(text);
    const top = baseline(el, true) - m.actualBoundingBoxAscent;
    const bottom = baseline(el, false) + m.actualBoundingBoxDescent;
    let clipTop = -Infinity, clipBottom = Infinity;
    for (let a = el; a && a !== document.documentElement; a = a.parentElement) {
      const c = getComputedStyle(a);
      const scrolls = /auto|scroll/.test(c.overflowX + c.overflowY);
      if (!(own && a === el) && ((c.overflowY === "visible" && c.overflowX === "visible") || (scrolls && !scrollBoxes))) continue;
      const r = a.getBoundingClientRect();
      clipTop = Math.max(clipTop, r.top + parseFloat(c.borderTopWidth));
      clipBottom = Math.min(clipBottom, r.bottom - parseFloat(c.borderBottomWidth));
    }
    if (top < clipTop - tolerance || bottom > clipBottom + tolerance)
      out.push(`${text.slice(0, 40)}: glyphs ${top.toFixed(1)}..${bottom.toFixed(1)}, shown ${clipTop.toFixed(1)}..${clipBottom.toFixed(1)}`);
  }
  return out;
}
