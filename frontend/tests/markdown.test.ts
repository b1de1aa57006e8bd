import { test } from "node:test";
import assert from "node:assert/strict";
import { renderMarkdown, renderInline } from "../src/markdown";

test("markup in the source is escaped, never passed through", () => {
  for (const source of ["<script>alert(1)</script>", "<img src=x onerror=alert(1)>", "a & b < c"]) {
    const html = renderMarkdown(source);
    assert.ok(!/<script|<img/i.test(html), html);
  }
  assert.equal(renderMarkdown("a & b"), "<p>a &amp; b</p>");
});

test("links keep only web and mail targets", () => {
  const cases: Array<[string, string]> = [
    ["[x](https://ex.org/a?b=1&c=2)", '<a href="https://ex.org/a?b=1&amp;c=2" target="_blank" rel="noreferrer">x</a>'],
    ["[x](javascript:alert(1))", "x"],
    ["[x](file:///etc/passwd)", "x"],
    ["[x](mailto:a@b.c)", '<a href="mailto:a@b.c" target="_blank" rel="noreferrer">x</a>'],
  ];
  for (const [source, expected] of cases) assert.equal(renderInline(source), expected, source);
});

test("block structure: headings, nested lists, code, quotes, tables", () => {
  const html = renderMarkdown([
    "# Title", "", "Some *em* and **strong** with `a<b`.", "", "- one", "  - inner", "- two", "", "1. first", "2. second",
    "", "```js", "let x = 1 < 2;", "```", "", "> quoted", "", "| a | b |", "|---|---|", "| 1 | 2 |",
  ].join("\n"));
  assert.ok(html.startsWith("<h1>Title</h1><p>Some <em>em</em> and <strong>strong</strong> with <code>a&lt;b</code>.</p>"), html);
  assert.ok(html.includes("<ul><li>one<ul><li>inner</li></ul></li><li>two</li></ul>"), html);
  assert.ok(html.includes("<ol><li>first</li><li>second</li></ol>"), html);
  assert.ok(html.includes('<pre><code class="language-js">let x = 1 &lt; 2;</code></pre>'), html);
  assert.ok(html.includes("<blockquote><p>quoted</p></blockquote>"), html);
  assert.ok(html.includes("<table><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>1</td><td>2</td></tr></tbody></table>"), html);
});

test("snake_case words are not emphasis, and images become placeholders", () => {
  assert.equal(renderInline("a_b_c and x_y"), "a_b_c and x_y");
  assert.equal(renderInline("![cover](images/a.png)"), '<span class="md-image">[cover]</span>');
});
