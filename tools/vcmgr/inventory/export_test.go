package inventory_test

import (
	"context"

	"github.com/vmware/govmomi/vim25"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/types"
)

func retrieve(ctx context.Context, c *vim25.Client, req *types.RetrievePropertiesEx) ([]types.ObjectContent, error) {
	res, err := methods.RetrievePropertiesEx(ctx, c, req)
	if err != nil || res.Returnval == nil {
		return nil, err
	}
	return res.Returnval.Objects, nil
}
