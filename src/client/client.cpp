namespace travik::client {}
