// log_state: not yet written
