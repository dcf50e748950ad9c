"""KELP v2 against peer codecs on real images: corpus, contenders, timing and reports."""
