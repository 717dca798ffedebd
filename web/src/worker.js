// The decode worker (being written).
