"""velmora: talking-avatar SDK."""
