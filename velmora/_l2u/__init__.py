"""The lumeth2-unified engine: building blocks (`host`) and full-body pose (`fullbody`)."""
