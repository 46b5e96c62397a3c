"""Everything the indexer writes for a varied corpus (bulk bodies byte for byte, batching, run
results, messages) is what an earlier build wrote: see reference_corpus.py."""

from ts_paths import BUILD_DIR
from reference_corpus import capture, comparable, digest, documents, load_fixture


def test_output_is_the_reference_output(sink, tmp_path):
    got, texts = comparable(capture(sink.port, tmp_path, BUILD_DIR), sink.bodies())
    want = load_fixture()
    assert got["runs"] == want["runs"]
    assert got["stdout"] == want["stdout"]
    assert got["stderr"] == want["stderr"]
    assert [len(r["documents"]) for r in got["requests"]] == \
        [len(r["documents"]) for r in want["requests"]]
    for r, (g, w, text) in enumerate(zip(got["requests"], want["requests"], texts)):
        if g["sha256"] == w["sha256"]:
            continue
        for d, (doc, wanted) in enumerate(zip(documents(text), w["documents"])):
            assert digest(doc)[:16] == wanted, \
                "request %d, document %d differs from the reference; it now reads:\n%s" % (
                    r, d, doc)
        assert g["sha256"] == w["sha256"], "request %d differs from the reference" % r
