// The yardstick for the local API's ping route: a minimal net/http server
// answering GET /api/v1/gate/ping with the same JSON body, on 127.0.0.1 and
// the port given as its only argument. Built by manless_api_compare.
package main

import (
	"encoding/json"
	"net/http"
	"os"
)

type answer struct {
	Status  bool   `json:"status"`
	Message string `json:"message"`
}

func main() {
	http.HandleFunc("/api/v1/gate/ping", func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Type", "application/json")
		json.NewEncoder(w).Encode(answer{true, "success"})
	})
	if err := http.ListenAndServe("127.0.0.1:"+os.Args[1], nil); err != nil {
		os.Stderr.WriteString(err.Error() + "\n")
		os.Exit(1)
	}
}
