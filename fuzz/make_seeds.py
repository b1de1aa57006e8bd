#!/usr/bin/env python3
"""Writes the seed inputs under fuzz/corpus/<target>/ (committed; run again after changing them).

Targets that take a choice byte get it first; NUL separates parts (see fuzz_input.hpp)."""
import io
import json
import os
import zipfile

here = os.path.dirname(os.path.abspath(__file__))
repo = os.path.dirname(here)
root = os.path.join(here, 'corpus')


def put(target, name, data):
    folder = os.path.join(root, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), 'wb') as out:
        out.write(data)


def fixture(rel):
    with open(os.path.join(repo, rel), 'rb') as f:
        return f.read()


def json_seeds():
    docs = {
        'object': '{"a":1,"b":[true,false,null],"c":{"d":"e\\u00e9\\ud83d\\ude00"},"f":-2.5e3}',
        'dupkey': '{"a":1,"a":2}',
        'deep': '[' * 130 + ']' * 130,
        'numbers': '[0,-0,18446744073709551615,-9223372036854775808,1e308,5e-324,2020.0]',
        'bad': '{"a":tru}',
        'trailing': '{} x',
        'settings': '{"preferences":{"language":"en","themeMode":"dark"},"aiProviders":{},"storage":{}}',
        'article': '{"id":"ar-1","title":"T","url":"https://e.org","content":"x","createdAt":"2024-01-01T00:00:00Z"}',
        'positional': '["ar-1","T",null,1]',
        'list': '[{"id":"vp-1","content":"c"},{"id":"vp-2"}]',
    }
    for i, (name, text) in enumerate(docs.items()):
        put('json', name, bytes([i]) + text.encode())


def html_seeds():
    put('html', 'source', bytes([72]) + fixture('tests/fixtures/paper/realistic/source.html'))
    put('html', 'nested', bytes([0]) + b'<ul><li>a<ol><li>b</li></ol></li></ul><table><tr><th>h</th></tr>'
        b'<tr><td>c|d</td></tr></table><pre><code>x\n  y</code></pre><blockquote><p>q</p></blockquote>')
    put('html', 'entities', bytes([5]) + b'<p>&amp;&lt;&#x1F600;&#99999999;&bogus; <a href="javascript:x">l</a> '
        b'<img src=x alt="a]b"><br/><script>s</script><style>t</style>')
    put('html', 'unclosed', bytes([1]) + b'<div><p><b><i>open <h1>head')


def feed_seeds():
    # The feed target reads its first byte as the charset and base address to use.
    def feed(name, text):
        put('feed', name, bytes([0]) + text.encode())

    feed('rss', '<?xml version="1.0"?><rss><channel><title>F</title><item><title>A &amp; B</title>'
        '<link>https://e.org/a</link><description><![CDATA[<p>Hello <b>world</b></p>]]></description>'
        '<pubDate>Mon, 01 Jan 2024 00:00:00 GMT</pubDate><author>me</author></item>'
        '<item><title>no link</title></item></channel></rss>')
    feed('atom', '<feed xmlns="http://www.w3.org/2005/Atom"><entry><title type="html">T</title>'
        '<link rel="alternate" href="https://e.org/t"/><summary>' + 'long text é ' * 60 + '</summary>'
        '<updated>2024-01-01T00:00:00Z</updated><author><name>N</name></author></entry></feed>')
    feed('broken', '<item><title><![CDATA[x</title><link>')


def front_matter_seeds():
    count = 0
    for folder, _, files in sorted(os.walk(os.path.join(repo, 'tests/fixtures/note_export'))):
        for name in sorted(files):
            if name.endswith('.md') and count < 6:
                with open(os.path.join(folder, name), 'rb') as f:
                    put('front_matter', 'fixture%d' % count, f.read())
                count += 1
    put('front_matter', 'plain', '---\ntitle: "Quoted: yes"\nsource_url: https://e.org\nvessaId: v-1\n'
        'tags: [a, b]\n---\n# Heading\nbody')
    put('front_matter', 'unclosed', '---\ntitle: x\n# no end')
    put('front_matter', 'crlf', '---\r\ntitle: x\r\n---\r\n\r\n# H\r\n')
    put('front_matter', 'second', '---\na: 1\n---\n---\nb: 2\n---\ntext')


def tokenizer_seeds():
    put('tokenizer', 'query', '\x00Attention is all you need: 深度学习 Transformer-XL ÉCOLE naïve 2024')
    asset = {"model_type": "WordPiece", "max_length": 8, "wordpiece_prefix": "##",
             "special_tokens": {"pad": "[PAD]", "unk": "[UNK]", "cls": "[CLS]", "sep": "[SEP]"},
             "vocab": {"[PAD]": 0, "[UNK]": 1, "[CLS]": 2, "[SEP]": 3, "hello": 4, "##lo": 5, "hel": 6, "世": 7},
             "semantic_concepts": [{"label": "greeting", "keywords": ["hello", "hi"], "weight": 0.5}],
             "lexical_boosts": {"hello": 1.5}}
    put('tokenizer', 'asset', b'\x01' + json.dumps(asset).encode() + '\x00hello hello helo 世界 unknown'.encode())
    put('tokenizer', 'asset_plain', b'\x01{"vocab":{"a":0}}\x00a b c')


def paper_document_seeds():
    put('paper_documents', 'docling', b'\x00' + fixture('tests/fixtures/paper/realistic/docling.json'))
    put('paper_documents', 'blocks', b'\x01' + fixture('tests/fixtures/paper/realistic/blocks.json'))
    put('paper_documents', 'meta', b'\x02{"key":"p1","title":"T","sourceUrl":"https://arxiv.org/abs/1",'
        b'"createdAt":"2024-01-01T00:00:00Z"}')


def epub(chapters, extra=None):
    data = io.BytesIO()
    with zipfile.ZipFile(data, 'w') as z:
        z.writestr(zipfile.ZipInfo('mimetype'), 'application/epub+zip')
        z.writestr('META-INF/container.xml', '<?xml version="1.0"?><container version="1.0" '
                   'xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles><rootfile '
                   'full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>')
        items = ''.join('<item id="c%d" href="c%d.xhtml" media-type="application/xhtml+xml"/>' % (i, i)
                        for i in range(len(chapters)))
        spine = ''.join('<itemref idref="c%d"/>' % i for i in range(len(chapters)))
        z.writestr('OEBPS/content.opf', '<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" '
                   'version="3.0"><manifest>%s</manifest><spine>%s</spine></package>' % (items, spine))
        for i, chapter in enumerate(chapters):
            z.writestr('OEBPS/c%d.xhtml' % i, '<html><body>%s</body></html>' % chapter,
                       compress_type=zipfile.ZIP_DEFLATED)
        if extra:
            extra(z)
    return data.getvalue()


def epub_seeds():
    put('epub', 'two_chapters', epub(['<h1>One</h1><p>first &amp; chapter</p>', '<p>second 章节</p>']))
    put('epub', 'empty', epub([]))
    put('epub', 'loose_html', epub(['<p>x</p>'], lambda z: z.writestr('OEBPS/extra.html', '<p>loose</p>')))


def bridge_seeds():
    # Odd choice byte: raw bytes on the socket; even: a paired POST to route (choice >> 1).
    put('bridge', 'raw_ping', b'\x01GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n')
    put('bridge', 'raw_short_body', b'\x01POST /api/clip HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n'
        b'Content-Type: application/json\r\n\r\n{"a":')
    put('bridge', 'raw_chunked', b'\x01POST /api/clip HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n')
    put('bridge', 'raw_garbage', b'\x01\x00\xff GET\r\n\r\n')
    bodies = [
        ('clip', {"text": "quoted text", "url": "https://e.org/p", "title": "Page"}),
        ('clip_viewpoint', {"text": "q", "url": "https://e.org", "note": "n"}),
        ('article', {"url": "https://e.org/a", "title": "A", "html": "<p>body</p>", "text": "body"}),
        ('paper', {"url": "https://arxiv.org/abs/1706.03762", "title": "Attention"}),
        ('book', {"title": "B", "author": "A", "isbn": "978"}),
        ('workspace', {"name": "W", "path": "/nonexistent"}),
        ('vocabulary', {"items": [{"word": "w", "context": "c"}]}),
    ]
    for i, (name, body) in enumerate(bodies):
        put('bridge', name, bytes([i << 1]) + json.dumps(body).encode())
    put('bridge', 'bad_utf8', b'\x00{"text":"\xff\xfe"}')


def artefact_server_seeds():
    # Odd choice byte: raw bytes on the socket; even: method NUL target NUL (name NUL value)*.
    put('artefact_server', 'raw_get', b'\x01GET /tok/paper/p1/original.pdf HTTP/1.1\r\nRange: bytes=0-9\r\n\r\n')
    put('artefact_server', 'raw_bad', b'\x01GET\r\n\r\n')
    ranges = ['bytes=0-9', 'bytes=-10', 'bytes=990-', 'bytes=5-2', 'bytes=0-99999', 'bytes=1000-', 'bytes=a-b',
              'bytes=0-1,3-4', 'bytes=18446744073709551615-', 'bytes=-0']
    for i, r in enumerate(ranges):
        put('artefact_server', 'range%d' % i, b'\x00GET\x00/tok/paper/p1/original.pdf\x00Range\x00' + r.encode())
    put('artefact_server', 'head', b'\x00HEAD\x00/tok/paper/p1/structure.json\x00')
    put('artefact_server', 'asset', b'\x00GET\x00/tok/paper/p1/assets/a.png?x#y\x00')
    put('artefact_server', 'traversal', b'\x00GET\x00/tok/paper/../../etc/passwd\x00')
    put('artefact_server', 'health', b'\x00GET\x00/tok/health\x00')


for make in (json_seeds, html_seeds, feed_seeds, front_matter_seeds, tokenizer_seeds, paper_document_seeds,
             epub_seeds, bridge_seeds, artefact_server_seeds):
    make()
