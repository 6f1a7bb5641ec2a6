/* The script both measured windows run once their page has loaded (the
 * app's test build and the bare window of the benchmark): the page's
 * navigation start and first contentful paint on the wall clock, as one
 * line of JSON, once the page has painted. Plain C: the bare window is C. */
#ifndef VKCM_FIRST_PAINT_SCRIPT_H
#define VKCM_FIRST_PAINT_SCRIPT_H

#define VKCM_FIRST_PAINT_SCRIPT                                                                      \
  "const e = await new Promise((resolve) => {"                                                       \
  "  const look = () => {"                                                                           \
  "    const f = performance.getEntriesByType('paint').find((p) => p.name === 'first-contentful-paint');" \
  "    if (f) resolve(f); else setTimeout(look, 50);"                                                \
  "  };"                                                                                             \
  "  look();"                                                                                        \
  "});"                                                                                              \
  "return JSON.stringify({origin: performance.timeOrigin, paint: performance.timeOrigin + e.startTime});"

#endif
