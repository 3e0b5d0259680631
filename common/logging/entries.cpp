// entries: not yet written
